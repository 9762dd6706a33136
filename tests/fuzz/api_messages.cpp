// The strict decoder of the API messages, on its own: the input's first
// byte picks one message type of tavrin.proto, the rest is decoded as that
// message. A message the decoder accepts must also survive its way back:
// its encoding decodes again to an equal message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "fuzz/support/fuzz_support.hpp"
#include "grpc_server/decode.hpp"
#include "grpc_server/service.hpp"
#include "tavrin.pb.h"

namespace {

// Every message type of the API file, nested ones included, in a fixed order.
std::vector<const google::protobuf::Descriptor*> message_types() {
    std::vector<const google::protobuf::Descriptor*> types;
    const auto* file = tavrin::SystemInfoResult::descriptor()->file();
    std::vector<const google::protobuf::Descriptor*> pending;
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
    while (!pending.empty()) {
        const auto* type = pending.back();
        pending.pop_back();
        types.push_back(type);
        for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
    }
    std::sort(types.begin(), types.end(),
              [](const auto* a, const auto* b) { return a->full_name() < b->full_name(); });
    return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<const google::protobuf::Descriptor*> types = message_types();
    tavrin::fuzz::InputReader input(data, size);
    const auto& type = *types[input.byte() % types.size()];
    // The key-value types protobuf makes for map fields are no message of
    // the API: they travel only inside their map (the map's message covers
    // them), and on their own protobuf logs each as missing required fields.
    if (type.options().map_entry()) return 0;

    auto message = cloudapi::grpc_server::new_message(type);
    if (!cloudapi::grpc_server::decode_message(input.rest(), *message)) return 0;

    const std::string encoded = message->SerializeAsString();
    auto again = cloudapi::grpc_server::new_message(type);
    if (!cloudapi::grpc_server::decode_message(encoded, *again)) std::abort();
    // A NaN sent in a double field comes back as the same NaN.
    google::protobuf::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    if (!differencer.Compare(*message, *again)) std::abort();
    return 0;
}
