/*
 * Gathers the registration of the system calls in one place: the same Service is passed to five
 * groups in turn, and a further group becomes reachable by adding its register function here.
 */
#include "grpc_server/handlers/system_handlers.hpp"

#include "grpc_server/handlers/diagnostic_handlers.hpp"
#include "grpc_server/handlers/dir_cache_handlers.hpp"
#include "grpc_server/handlers/log_list_handler.hpp"
#include "grpc_server/handlers/settings_handlers.hpp"
#include "grpc_server/handlers/system_info_handlers.hpp"

namespace cloudapi::grpc_server::handlers {

void register_system_handlers(Service& service) {
    register_system_info_handlers(service);
    register_settings_handlers(service);
    register_dir_cache_handlers(service);
    register_diagnostic_handlers(service);
    register_log_list_handler(service);
}

}  // namespace cloudapi::grpc_server::handlers
