/*
 * Checks that a JSON object keyed by device id becomes records in the same order, each with a
 * cleaned address and a time that passes into the protobuf message. An answer of another shape is
 * refused whole, and the error carries its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc_server/online_devices.hpp"

namespace cloudapi::grpc_server {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;

namespace {

// The address goes in unescaped, so it must hold no quote or backslash. The extra field must not
// make the parser refuse the device.
std::string device_json(const std::string& address) {
    return R"({"device_name": "desk", "os_type": "linux", "version": "1.2", "ip_address": ")" + address +
           R"(", "last_update_time": 1700000000, "extra": [1]})";
}

TEST(OnlineDevices, AddressesLoseOnlyTheLowerCaseMappedPrefix) {
    struct Case {
        std::string address;
        std::string shown;
    };
    // The prefix alone leaves an empty address, not an error.
    const std::vector<Case> cases = {{"::ffff:192.168.1.9", "192.168.1.9"},
                                     {"::ffff:", ""},
                                     {"fe80::1", "fe80::1"},
                                     {"::FFFF:10.0.0.1", "::FFFF:10.0.0.1"}};
    for (const auto& c : cases) {
        auto devices = parse_online_devices(R"({"d-1": )" + device_json(c.address) + "}");
        ASSERT_TRUE(devices) << c.address << ": " << devices.error().display();
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ(devices->front().ip_address, c.shown) << c.address;
    }
}

TEST(OnlineDevices, ListedInTheOrderOfTheAnswerWithTheirTimes) {
    // z stands before a, so a parser that kept the devices in a sorted map would turn the two
    // round.
    auto devices = parse_online_devices(R"({"z": )" + device_json("1.1.1.1") + R"(, "a": )" +
                                        device_json("2.2.2.2") + "}");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].device_id, "z");
    EXPECT_EQ((*devices)[1].device_id, "a");
    const auto message = device_info_message((*devices)[1]);
    EXPECT_EQ(message.device_name(), "desk");
    EXPECT_EQ(message.last_update_time().seconds(), 1700000000);
    EXPECT_EQ(message.last_update_time().nanos(), 0);
    auto none = parse_online_devices("{}");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(OnlineDevices, AnswersThatAreNoDeviceListCarryTheirText) {
    // Wrong at different depths: no JSON, no object, a device that is no object, a device lacking
    // fields, and an id given twice.
    for (const std::string text : {"not json", "[]", R"({"d": 5})", R"({"d": {"device_name": "x"}})",
                                   R"({"d": {}, "d": {}})"}) {
        auto devices = parse_online_devices(text);
        ASSERT_FALSE(devices) << text;
        EXPECT_EQ(devices.error(), CoreError(ErrorKind::InvalidJsonString, text));
    }
}

}  // namespace
}  // namespace cloudapi::grpc_server
