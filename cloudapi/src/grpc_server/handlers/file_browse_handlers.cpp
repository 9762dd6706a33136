/*
 * Binds the method names for browsing and rearranging the tree to handlers defined in their own
 * sources, and holds no logic of its own.
 */
#include "grpc_server/handlers/file_browse_handlers.hpp"

#include "grpc_server/handlers/lookup_handlers.hpp"
#include "grpc_server/handlers/move_handler.hpp"
#include "grpc_server/handlers/rename_handlers.hpp"
#include "grpc_server/handlers/search_results_handler.hpp"
#include "grpc_server/handlers/sub_files_handler.hpp"

namespace cloudapi::grpc_server::handlers {

void register_file_browse_handlers(Service& service) {
    // Listing and search are registered as server streams and answer in several messages; the
    // calls below give one reply each.
    service.add_server_stream("GetSubFiles", get_sub_files);
    service.add_server_stream("GetSearchResults", get_search_results);
    service.add_unary("FindFileByPath", find_file_by_path);
    service.add_unary("CreateFolder", create_folder);
    service.add_unary("RenameFile", rename_file);
    service.add_unary("RenameFiles", rename_files);
    service.add_unary("MoveFile", move_file);
}

}  // namespace cloudapi::grpc_server::handlers
