#include "grpc_server/handlers/encrypted_folder_handlers.hpp"

namespace cloudapi::grpc_server {

void register_encrypted_folder_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
