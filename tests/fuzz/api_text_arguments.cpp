// The API handlers' readers of the texts a client sends: the folders of
// the settings that name one (temporary files, the directory cache), mount
// point texts, the local folder of a new account (with and without a local
// root) and the name it gets in the virtual root, and the owner digest of
// a file handle's authorization. The input is one text (UTF-8, as the API's
// strings are); a folder the checks accept names a folder where they say
// (no NUL, behind which the disk would see another path), and every
// answer's text is UTF-8.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "drives/mount_point.hpp"
#include "grpc_server/api_file_handles.hpp"
#include "grpc_server/local_folder_path.hpp"
#include "grpc_server/settings_folder_check.hpp"
#include "kit/utf8.hpp"

namespace {

using cloudapi::kit::Result;
using cloudapi::kit::is_valid_utf8;

namespace fs = std::filesystem;
using namespace cloudapi;
using cloudapi::kit::utf8_lossy;

// A local root with a folder, a file and a link that leads out of it.
struct TextWorld {
    fs::path base;
    std::string root;
    fs::path data_dir;

    TextWorld() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-fuzz-texts-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base = pattern;
        root = (base / "root").string();
        data_dir = base / "data";
        fs::create_directories(fs::path(root) / "docs");
        fs::create_directories(data_dir / "temp");
        std::ofstream(fs::path(root) / "file.txt") << "x";
        fs::create_symlink("/etc", fs::path(root) / "out");
    }
    ~TextWorld() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    TextWorld(const TextWorld&) = delete;
    TextWorld& operator=(const TextWorld&) = delete;
};

TextWorld& text_world() {
    static TextWorld instance;
    return instance;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

void require_answer_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) std::abort();
}

template <class T>
void require_error_utf8(const Result<T>& result) {
    if (!result) require_answer_utf8(result.error().display());
}

// The name a local folder gets in the root is one path component.
void require_component(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) !=
                                                                std::string_view::npos) {
        std::abort();
    }
}

void add_local_folder(std::string_view requested, const std::optional<std::string>& root) {
    auto path = cloudapi::grpc_server::local_folder_path(requested, root);
    require_error_utf8(path);
    if (!path) return;
    if (path->find('\0') != std::string::npos) std::abort();
    if (root) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(*path, ec);
        if (!ec && !lies_within(resolved, fs::weakly_canonical(*root))) std::abort();
    }
    require_component(cloudapi::grpc_server::local_folder_name(*path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TextWorld& texts = text_world();
    const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

    if (auto refusal = cloudapi::grpc_server::refuse_settings_folder("temp_dir", fs::path(text), texts.data_dir)) {
        require_answer_utf8(*refusal);
    }
    auto mount_point = cloudapi::drives::resolve_mount_point(text);
    require_error_utf8(mount_point);
    // The kernel would see an accepted path only up to a NUL.
    if (mount_point && (!mount_point->is_absolute() || mount_point->string().find('\0') != std::string::npos)) {
        std::abort();
    }

    add_local_folder(text, std::nullopt);
    add_local_folder(text, texts.root);
    (void)cloudapi::grpc_server::local_folder_name(text);
    (void)cloudapi::grpc_server::api_file_owner(text);
    return 0;
}
