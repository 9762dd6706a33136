// Adding Aliyun Drive open-platform accounts over the API: from OAuth
// tokens, from a code exchanged at the token relay, and by a QR code.
#pragma once

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

// The hosts default to the deployment's settings; tests hand fake ones.
void register_aliyundrive_sign_in_handlers(
    Service& service, storages::aliyundrive_open::AliyunDriveEndpoints endpoints = storages::aliyundrive_open::AliyunDriveEndpoints::from_deployment());

}  // namespace cloudapi::grpc_server::handlers
