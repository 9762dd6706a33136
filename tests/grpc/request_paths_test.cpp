// Every listed path field of every method refuses components that could
// climb or cut a path, and takes a plain path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "grpc_server/request_paths.hpp"
#include "grpc_server/service.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using cloudapi::kit::ErrorKind;

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Asks the descriptors compiled in with tavrin.pb.h, so a listed method name is checked against
// the real service. An unknown service or method gives null, which the caller asserts on, so a
// misspelt entry fails the test.
const google::protobuf::MethodDescriptor* method_named(std::string_view name) {
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("tavrin.TavrinFileSrv");
    return service ? service->FindMethodByName(std::string(name)) : nullptr;
}

// Sets the dotted field below `message` to `value`; false when the field
// does not lead to a string.
bool set_field(Message& message, std::string_view field, const std::string& value) {
    const auto dot = field.find('.');
    // Without a dot, `dot` is npos and substr takes the whole name. With one, "a.b" looks up "a"
    // here and leaves "b" to the recursive call.
    const auto* descriptor = message.GetDescriptor()->FindFieldByName(std::string(field.substr(0, dot)));
    if (!descriptor) return false;
    const auto* reflection = message.GetReflection();
    if (dot != std::string_view::npos) {
        if (descriptor->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
        // Both branches return a message owned by `message`, so nothing has to be freed. A
        // repeated field gets a new element on each call.
        Message* inner = descriptor->is_repeated() ? reflection->AddMessage(&message, descriptor)
                                                   : reflection->MutableMessage(&message, descriptor);
        return set_field(*inner, field.substr(dot + 1), value);
    }
    if (descriptor->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
    if (descriptor->is_repeated()) {
        // The tested value goes second, behind a good path, so a check that looks at the first
        // element alone would fail the test.
        reflection->AddString(&message, descriptor, "/fine/path");
        reflection->AddString(&message, descriptor, value);
    } else {
        reflection->SetString(&message, descriptor, value);
    }
    return true;
}

TEST(RequestPaths, EveryListedFieldRefusesDotComponentsAndNul) {
    // The length 4 keeps the NUL and the "b" after it; built from the bare literal, the string
    // would stop at "/a", a plain path.
    const std::string refused[] = {"/a/../b", "..", "/a/./b", "/a\\b/../c", std::string("/a\0b", 4)};
    for (const auto& listed : request_path_fields()) {
        SCOPED_TRACE(std::string(listed.method) + " " + std::string(listed.field));
        const auto* method = method_named(listed.method);
        ASSERT_NE(method, nullptr);
        for (const auto& value : refused) {
            // A new request for each value, so a refusal can't come from a value left in a
            // repeated field by an earlier round.
            MessagePtr request = new_message(*method->input_type());
            ASSERT_TRUE(set_field(*request, listed.field, value));
            const auto checked = check_request_paths(listed.method, *request);
            ASSERT_FALSE(checked) << value;
            EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
            EXPECT_TRUE(checked.error().message().starts_with("invalid path: ")) << checked.error().message();
        }
        MessagePtr plain = new_message(*method->input_type());
        // "b..c" and ".d" contain dots but are not the components "." or "..", so they must pass.
        ASSERT_TRUE(set_field(*plain, listed.field, "/a/b..c/.d/e"));
        EXPECT_TRUE(check_request_paths(listed.method, *plain));
        // A backslash is part of a name: "x\..\y" is one name, which climbs nowhere.
        ASSERT_TRUE(set_field(*plain, listed.field, "/a/x\\..\\y"));
        EXPECT_TRUE(check_request_paths(listed.method, *plain));
    }
}

TEST(RequestPaths, FieldsThatAreNotVirtualPathsAreLeftAlone) {
    tavrin::AddOfflineFileRequest offline;
    // The text holds "/../" but is a URL, so it must pass.
    offline.set_urls("http://host/a/../b");
    offline.set_to_folder("/dst");
    EXPECT_TRUE(check_request_paths("AddOfflineFiles", offline));
    tavrin::FileRequest update;
    // The verdict depends on the method name passed along, not on the message alone: for
    // "TestUpdate" even a `path` with ".." is accepted.
    update.set_path("/opt/../tmp");
    EXPECT_TRUE(check_request_paths("TestUpdate", update));
    tavrin::RenameFileRequest rename;
    rename.set_the_file_path("/a/b");
    rename.set_new_name("..");
    EXPECT_TRUE(check_request_paths("RenameFile", rename));
}

}  // namespace
}  // namespace cloudapi::grpc_server
