/*
 * Tests the TOML configuration on its whole way from text to the process-wide holder. The
 * serializer and the parser are checked on strings first, against exact text and by reading back
 * what was written; then come write_config_file on real paths, a separate ConfigFile holder, and
 * load_config, which works on the shared holder. Files go below get_data_dir(), and the LoadConfig
 * fixture clears the configuration file and its set-aside copies before its tests. kDefaultText is
 * the expected content wherever the defaults should reach the disk, so a changed default, key
 * order or line break shows in several tests at once.
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/data_dir.hpp"
#include "support/text_files.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::get_data_dir;
using cloudapi::settings::ConfigFile;
using cloudapi::settings::MountOptions;
using cloudapi::settings::TomlConfig;
using cloudapi::settings::WebConfig;
using cloudapi::settings::config_file;
using cloudapi::settings::default_toml_config;
using cloudapi::settings::deserialize_toml_config;
using cloudapi::settings::load_config;
using cloudapi::settings::serialize_toml_config;
using cloudapi::settings::write_config_file;

namespace {

using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

// Compared byte by byte, including the order of the keys and the final line break. cert_file,
// key_file and mount_points do not appear, because optional members without a value are left out
// of the text.
const std::string kDefaultText =
    "[webconfig]\n"
    "www_root = \"./wwwroot\"\n"
    "http_port = 19798\n"
    "https_port = 19799\n"
    "webdav_root = \"/\"\n"
    "webdav_readonly = false\n"
    "webdav_enable_guest = false\n";

// The keys of one mount point without a table header and without `name`. The caller puts
// `[[mount_points]]` in front, and the missing name lets the tests see the default one. The text
// ends with a line break, so further keys can be appended directly.
const std::string kMountKeys =
    "source_path = \"/src\"\nmount_point = \"/mnt/x\"\nread_only = false\nuid = 1\ngid = 2\n"
    "permission = \"755\"\nlocal_mount = true\nauto_mount = true\n";

// A mount point with values that are easy to damage: a quote, a backslash, a tab and a non-ASCII
// letter in the name, the largest 32-bit number as uid, and a permission whose leading zero would
// be lost if it were handled as a number.
MountOptions sample_mount() {
    MountOptions mount;
    mount.name = "Drive \"one\"\\\t é";
    mount.source_path = "/cloud/a b";
    mount.mount_point = "/mnt/one";
    mount.read_only = true;
    mount.uid = 4294967295u;
    mount.gid = 0;
    mount.permission = "0755";
    mount.local_mount = false;
    mount.auto_mount = true;
    return mount;
}

TEST(SerializeTomlConfig, DefaultsExactText) {
    auto text = serialize_toml_config(default_toml_config());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kDefaultText);
}

TEST(SerializeTomlConfig, FullLayoutExactText) {
    TomlConfig config;
    config.webconfig.cert_file = "/c.pem";
    config.webconfig.key_file = "/k.pem";
    config.webconfig.http_port = 0;
    // Only two members are set here. The rest shows that a mount point's defaults are written out
    // in full: the name "Tavrin", zero ids, false flags and even the empty permission.
    MountOptions second;
    second.source_path = "/s";
    second.mount_point = "X:";
    config.mount_points = std::vector<MountOptions>{sample_mount(), second};
    auto text = serialize_toml_config(config);
    ASSERT_TRUE(text.has_value());
    // The optional certificate keys stand between https_port and webdav_root, not at the end, and
    // a blank line precedes each mount point table. In the name the quote, the backslash and the
    // tab are escaped, while the é stays as it is.
    EXPECT_EQ(*text,
              "[webconfig]\n"
              "www_root = \"./wwwroot\"\n"
              "http_port = 0\n"
              "https_port = 19799\n"
              "cert_file = \"/c.pem\"\n"
              "key_file = \"/k.pem\"\n"
              "webdav_root = \"/\"\n"
              "webdav_readonly = false\n"
              "webdav_enable_guest = false\n"
              "\n[[mount_points]]\n"
              "name = \"Drive \\\"one\\\"\\\\\\t é\"\n"
              "source_path = \"/cloud/a b\"\n"
              "mount_point = \"/mnt/one\"\n"
              "read_only = true\n"
              "uid = 4294967295\n"
              "gid = 0\n"
              "permission = \"0755\"\n"
              "local_mount = false\n"
              "auto_mount = true\n"
              "\n[[mount_points]]\n"
              "name = \"Tavrin\"\n"
              "source_path = \"/s\"\n"
              "mount_point = \"X:\"\n"
              "read_only = false\n"
              "uid = 0\n"
              "gid = 0\n"
              "permission = \"\"\n"
              "local_mount = false\n"
              "auto_mount = false\n");

    // Reading the text back must give an equal record, which also covers the escapes: the parser
    // has to undo exactly what the serializer did.
    auto back = deserialize_toml_config(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, config);
}

TEST(SerializeTomlConfig, ControlCharactersRoundTrip) {
    TomlConfig config;
    // The length is given explicitly and counts a, 0x01, 0x7f, CR, LF, backspace and z. The text
    // is not compared here, only the value after a round trip, so the form of the escapes is left
    // open.
    config.webconfig.www_root = std::string("a\x01\x7f\r\n\bz", 7);
    auto text = serialize_toml_config(config);
    ASSERT_TRUE(text.has_value());
    auto back = deserialize_toml_config(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->webconfig.www_root, config.webconfig.www_root);
}

TEST(SerializeTomlConfig, InvalidUtf8IsASerializeError) {
    TomlConfig config;
    // The byte 0xff occurs in no valid UTF-8 text, so the serializer has to report an error
    // instead of writing a document that the parser would reject.
    config.webconfig.webdav_root = "\xff";
    auto text = serialize_toml_config(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), ErrorKind::TomlSerialze);
}

// One row of the table below. A row with `check` set must parse; a row with nullptr there must
// fail, and then needs `error_part`.
struct ReadCase {
    const char* name;
    std::string text;
    // Either a check of the result, or a part of the expected error text.
    std::function<void(const TomlConfig&)> check;
    // Required in rows without a check: the test hands it to find(), which must not be given a
    // null pointer.
    const char* error_part = nullptr;
};

TEST(DeserializeTomlConfig, Table) {
    const std::vector<ReadCase> cases = {
        {"empty webconfig table takes every default", "[webconfig]\n",
         [](const TomlConfig& c) { EXPECT_EQ(c, default_toml_config()); }},
        {"inline webconfig table", "webconfig = { http_port = 80, webdav_readonly = true }\n",
         [](const TomlConfig& c) {
             EXPECT_EQ(c.webconfig.http_port, 80);
             EXPECT_TRUE(c.webconfig.webdav_readonly);
             // Not named in the inline table, so it keeps its default although its neighbours are
             // set.
             EXPECT_EQ(c.webconfig.https_port, 19799);
         }},
        {"every web key", "[webconfig]\nwww_root = 'w'\nhttp_port = 65535\nhttps_port = 0\ncert_file = \"c\"\n"
                          "key_file = \"k\"\nwebdav_root = \"/r\"\nwebdav_readonly = true\nwebdav_enable_guest = true\n",
         [](const TomlConfig& c) {
             // The values follow the order of the members of WebConfig. 65535 and 0 are the two
             // ends of the range of a port, and both are accepted.
             EXPECT_EQ(c.webconfig, (WebConfig{"w", 65535, 0, "c", "k", "/r", true, true}));
             EXPECT_FALSE(c.mount_points.has_value());
         }},
        {"cert without key", "[webconfig]\ncert_file = \"c\"\n",
         [](const TomlConfig& c) {
             // The parser does not insist on the pair: a certificate without its key loads, and
             // code using it has to cope with either one missing.
             EXPECT_EQ(c.webconfig.cert_file, "c");
             EXPECT_FALSE(c.webconfig.key_file.has_value());
         }},
        {"unknown keys at every level and comments",
         "# comment\ntop = 1\n[webconfig]\nHTTP_PORT = 1\nextra = [1]\n[other]\na = 1\n[[mount_points]]\n" + kMountKeys + "what = 'ever'\n",
         [](const TomlConfig& c) {
             // Keys are matched with their case, so HTTP_PORT counts as an unknown key and is
             // skipped; the port stays at its default instead of becoming 1.
             EXPECT_EQ(c.webconfig.http_port, 19798);
             // Inside a lambda a failed ASSERT leaves the lambda only, which is enough here to
             // keep the next line from reading an empty optional.
             ASSERT_TRUE(c.mount_points.has_value());
             EXPECT_EQ(c.mount_points->size(), 1u);
         }},
        {"mount point without name is named Tavrin", "[webconfig]\n[[mount_points]]\n" + kMountKeys,
         [](const TomlConfig& c) {
             ASSERT_EQ(c.mount_points->size(), 1u);
             const MountOptions& m = c.mount_points->front();
             // Listed in member order: name, source path, mount point, read_only, uid, gid,
             // permission, local_mount, auto_mount.
             EXPECT_EQ(m, (MountOptions{"Tavrin", "/src", "/mnt/x", false, 1, 2, "755", true, true}));
         }},
        {"empty mount point array", "mount_points = []\n[webconfig]\n",
         [](const TomlConfig& c) {
             // An empty array is not the same as a missing key: the optional holds a list of no
             // elements, whereas the row with every web key finds no list at all.
             ASSERT_TRUE(c.mount_points.has_value());
             EXPECT_TRUE(c.mount_points->empty());
         }},
        {"array of inline tables", "mount_points = [{source_path = 's', mount_point = 'm', read_only = true, uid = 0, gid = 0, permission = 'p', local_mount = false, auto_mount = false, name = 'n'}]\n[webconfig]\n",
         [](const TomlConfig& c) { EXPECT_EQ(c.mount_points->front().name, "n"); }},
        {"mount point as nine values", "mount_points = [['n', 's', 'm', true, 4294967295, 0, 'p', false, true]]\n[webconfig]\n",
         [](const TomlConfig& c) {
             // A mount point may also be given as a plain array, its values taken by position in
             // member order. All nine are needed, the name included; the next row shows that three
             // are refused.
             EXPECT_EQ(c.mount_points->front(), (MountOptions{"n", "s", "m", true, 4294967295u, 0, "p", false, true}));
         }},
        {"mount point as three values", "mount_points = [['n', 's', 'm']]\n[webconfig]\n", nullptr,
         "invalid length 3, expected struct MountOptions with 9 elements"},
        {"mount point of the wrong kind", "mount_points = [1]\n[webconfig]\n", nullptr,
         "invalid type: integer `1`, expected struct MountOptions"},
        {"no webconfig", "[[mount_points]]\n" + kMountKeys, nullptr, "missing field `webconfig`"},
        {"webconfig not a table", "webconfig = 1\n", nullptr,
         "invalid type: integer `1`, expected struct WebConfig"},
        {"mount point without permission",
         "[webconfig]\n[[mount_points]]\nsource_path = \"/src\"\nmount_point = \"/mnt/x\"\nread_only = false\nuid = 1\ngid = 2\nlocal_mount = true\nauto_mount = true\n",
         nullptr, "missing field `permission`"},
        {"mount points as one table", "[webconfig]\n[mount_points]\n" + kMountKeys, nullptr,
         "invalid type: map, expected a sequence"},
        {"port above its range", "[webconfig]\nhttp_port = 65536\n", nullptr,
         "invalid value: integer `65536`, expected u16"},
        {"negative port", "[webconfig]\nhttps_port = -1\n", nullptr, "invalid value: integer `-1`, expected u16"},
        {"port as a string", "[webconfig]\nhttp_port = \"19798\"\n", nullptr,
         "invalid type: string \"19798\", expected u16"},
        {"port as a float", "[webconfig]\nhttp_port = 19798.0\n", nullptr,
         "invalid type: floating point `19798.0`, expected u16"},
        {"port beyond 64 bits", "[webconfig]\nhttp_port = 99999999999999999999\n", nullptr,
         "expected u16"},
        {"boolean as a string", "[webconfig]\nwebdav_readonly = \"true\"\n", nullptr,
         "expected a boolean"},
        {"text as a number", "[webconfig]\nwww_root = 1\n", nullptr, "expected a string"},
        {"key given twice", "[webconfig]\nhttp_port = 1\nhttp_port = 2\n", nullptr,
         "TOML parse error at line 3"},
        {"not TOML", "[webconfig\n", nullptr, "TOML parse error at line 1, column 1"},
        // Bad UTF-8 in any kind of string once made the parser read past its
        // buffer; the whole document is checked first.
        {"bad UTF-8 in a literal string", "[webconfig]\nwww_root = '\x82'\n", nullptr,
         "TOML parse error at line 2\ninvalid UTF-8 sequence"},
        {"bad UTF-8 in a basic string", "[webconfig]\nwww_root = \"a\xc3\"\n", nullptr,
         "TOML parse error at line 2\ninvalid UTF-8 sequence"},
        {"bad UTF-8 in a multi-line literal string", "[webconfig]\nwww_root = '''\n\xff'''\n", nullptr,
         "TOML parse error at line 3\ninvalid UTF-8 sequence"},
        {"bad UTF-8 in a multi-line basic string", "[webconfig]\nwww_root = \"\"\"\xed\xa0\x80\"\"\"\n",
         nullptr, "TOML parse error at line 2\ninvalid UTF-8 sequence"},
        {"bad UTF-8 in a comment", "# \xc0\xaf\n[webconfig]\n", nullptr,
         "TOML parse error at line 1\ninvalid UTF-8 sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = deserialize_toml_config(c.text);
        // A std::function made from nullptr is empty and tests as false, which is how a row
        // chooses between the two branches.
        if (c.check) {
            // A failed ASSERT here returns from the test body, so the rows after it do not run;
            // the trace above tells which row it was.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
            c.check(*parsed);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().kind(), ErrorKind::TomlDeserialze);
            // Only a part of the message is compared, because the position and the quoted source
            // line come in front of the reason in messages such as the one in
            // ErrorPointsAtTheFaultyValue.
            EXPECT_NE(parsed.error().display().find(c.error_part), std::string::npos)
                << parsed.error().display();
        }
    }
}

TEST(DeserializeTomlConfig, IdsAreUnsigned32Bit) {
    // Puts the uid into the document as raw TOML, without quotes, so a case can try a value of
    // another type, such as 1.0 or '1', as well as a number out of range.
    const auto with_uid = [](const std::string& uid) {
        return "[webconfig]\n[[mount_points]]\nsource_path = 's'\nmount_point = 'm'\nread_only = false\n"
               "uid = " + uid + "\ngid = 0\npermission = 'p'\nlocal_mount = false\nauto_mount = false\n";
    };
    auto largest = deserialize_toml_config(with_uid("4294967295"));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->mount_points->front().uid, 4294967295u);
    // 4294967296 is one above the largest 32-bit value. It has to be refused, since cutting it
    // down to 32 bits would give 0 without notice.
    for (const char* uid : {"-1", "4294967296", "1.0", "'1'"}) {
        SCOPED_TRACE(uid);
        EXPECT_FALSE(deserialize_toml_config(with_uid(uid)).has_value());
    }
}

TEST(DeserializeTomlConfig, ErrorPointsAtTheFaultyValue) {
    auto parsed = deserialize_toml_config("[webconfig]\nhttp_port = 70000\n");
    ASSERT_FALSE(parsed.has_value());
    // "http_port = " takes 12 characters, so the value starts in column 13, and the five carets
    // cover the five digits of 70000.
    EXPECT_NE(parsed.error().display().find("TOML parse error at line 2, column 13\n"
                                            "  |\n"
                                            "2 | http_port = 70000\n"
                                            "  |             ^^^^^\n"
                                            "invalid value: integer `70000`, expected u16"),
              std::string::npos)
        << parsed.error().display();
}

TEST(WriteConfigFile, CreatesParentFoldersAndReplacesTheFile) {
    const auto dir = get_data_dir() / "write-test" / "nested";
    const auto path = dir / "config.toml";
    // Neither "write-test" nor "nested" is created by the test, so this relies on
    // write_config_file making the missing folders itself.
    ASSERT_TRUE(write_config_file(path, default_toml_config()).has_value());
    EXPECT_EQ(read_file(path), kDefaultText);

    // "/srv" is shorter than the default "./wwwroot", so the second text is shorter than the
    // first. Writing over the old file without cutting it would leave a tail of old text behind.
    TomlConfig changed;
    changed.webconfig.www_root = "/srv";
    ASSERT_TRUE(write_config_file(path, changed).has_value());
    auto back = deserialize_toml_config(read_file(path));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, changed);
}

TEST(WriteConfigFile, PathWithoutParentOrUnderAFile) {
    // The root has no folder above it that could hold a file. This is reported as an error of its
    // own kind, with the path in the message, before it comes to an I/O error.
    auto root = write_config_file("/", default_toml_config());
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().kind(), ErrorKind::NotDirectory);
    EXPECT_EQ(root.error().message(), "can't file parent path of config file \"/\"");

    // A plain file stands where a folder would be needed, so the folder for config.toml cannot be
    // created and the failure of the file system is passed on as Io.
    const auto blocker = get_data_dir() / "blocker";
    write_file(blocker, "x");
    auto under_file = write_config_file(blocker / "config.toml", default_toml_config());
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().kind(), ErrorKind::Io);
}

TEST(ConfigFileHolder, StoresMountPointsOnlyOnceLoaded) {
    const auto path = get_data_dir() / "holder" / "config.toml";
    ConfigFile holder(path);
    EXPECT_FALSE(holder.config().has_value());
    // Storing writes the whole configuration and not just the mount points, so it is refused until
    // a configuration is set. The check on the path below makes sure the refusal came before
    // anything was written.
    auto early = holder.store_mount_points({sample_mount()});
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind(), ErrorKind::GeneralFailure);
    EXPECT_EQ(early.error().message(), "config not loaded");
    EXPECT_FALSE(std::filesystem::exists(path));

    TomlConfig loaded;
    loaded.webconfig.http_port = 8080;
    holder.set_config(loaded);
    // The port set above must reach the file along with the mount point: storing replaces the list
    // and keeps the rest of the record.
    ASSERT_TRUE(holder.store_mount_points({sample_mount()}).has_value());
    auto stored = deserialize_toml_config(read_file(path));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->webconfig.http_port, 8080);
    EXPECT_EQ(stored->mount_points, std::vector<MountOptions>{sample_mount()});
    // The holder in memory and the file have to agree after a store, or the next store would write
    // outdated values.
    EXPECT_EQ(holder.config(), stored);

    // The last mount point removed: no mount_points key at all.
    ASSERT_TRUE(holder.store_mount_points({}).has_value());
    EXPECT_FALSE(holder.config()->mount_points.has_value());
    EXPECT_EQ(read_file(path).find("mount_points"), std::string::npos);
}

// load_config works on the process-wide holder; each case starts from its file.
class LoadConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // remove_all, because one test leaves a folder with content in this place. The old copies
        // have to go too: a copy left by an earlier test would move the numbering that the tests
        // rely on. Eight names, from ".bad" to ".bad.7", are more than the four that a single test
        // here produces.
        std::filesystem::remove_all(path());
        for (int copy = 0; copy < 8; ++copy) std::filesystem::remove_all(bad_path(copy));
    }
    static std::filesystem::path path() { return config_file().path(); }
    // The n-th copy set aside: "config.toml.bad", then ".bad.1", ".bad.2", ...
    static std::filesystem::path bad_path(int copy = 0) {
        return get_data_dir() / (copy == 0 ? std::string("config.toml.bad")
                                           : "config.toml.bad." + std::to_string(copy));
    }
};

TEST_F(LoadConfig, HolderPathIsInTheDataFolder) {
    EXPECT_EQ(path(), get_data_dir() / "config.toml");
}

TEST_F(LoadConfig, MissingFileIsWrittenWithDefaults) {
    ASSERT_TRUE(load_config().has_value());
    EXPECT_EQ(read_file(path()), kDefaultText);
    EXPECT_EQ(config_file().config(), default_toml_config());
    // A missing file is not a damaged one, so nothing may be set aside.
    EXPECT_FALSE(std::filesystem::exists(bad_path()));
}

TEST_F(LoadConfig, ValidFileIsLoadedAndNotRewritten) {
    // The comment line and the blank line would not survive being parsed and written again, so the
    // unchanged text at the end proves that loading left the file alone.
    const std::string text = "# mine\n[webconfig]\nhttp_port = 8000\n\n[[mount_points]]\n" + kMountKeys;
    write_file(path(), text);
    ASSERT_TRUE(load_config().has_value());
    auto config = config_file().config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->webconfig.http_port, 8000);
    ASSERT_TRUE(config->mount_points.has_value());
    EXPECT_EQ(config->mount_points->front().mount_point, "/mnt/x");
    EXPECT_EQ(read_file(path()), text);
}

TEST_F(LoadConfig, InvalidFilesFallBackToDefaultsAndEachIsKeptAside) {
    // In turn a port out of range, a missing webconfig table, text that is not TOML, and a byte
    // that is not UTF-8. The first two are well-formed TOML and fail only when the values are
    // read.
    const std::vector<std::string> invalid = {
        "[webconfig]\nhttp_port = 70000\n[[mount_points]]\n" + kMountKeys,
        "[[mount_points]]\n" + kMountKeys,
        "not toml at all",
        "[webconfig]\nwww_root = \"\xff\"\n",
    };
    for (std::size_t i = 0; i < invalid.size(); ++i) {
        SCOPED_TRACE(invalid[i]);
        // Overwrites the defaults that the previous round left in the file. Loading still
        // succeeds: the damaged text is moved aside, and defaults go to both the holder and the
        // disk.
        write_file(path(), invalid[i]);
        ASSERT_TRUE(load_config().has_value());
        EXPECT_EQ(config_file().config(), default_toml_config());
        EXPECT_EQ(read_file(path()), kDefaultText);
    }
    // No copy replaced an older one.
    for (std::size_t i = 0; i < invalid.size(); ++i)
        EXPECT_EQ(read_file(bad_path(static_cast<int>(i))), invalid[i]);
}

TEST_F(LoadConfig, FolderInPlaceOfTheFileIsSetAsideNotACrash) {
    // The inner folder shows that the folder is moved with its content: it has to turn up again
    // below the ".bad" name.
    std::filesystem::create_directories(path() / "inside");
    ASSERT_TRUE(load_config().has_value());
    EXPECT_EQ(read_file(path()), kDefaultText);
    EXPECT_TRUE(std::filesystem::is_directory(bad_path() / "inside"));
}

}  // namespace
}  // namespace cloudapi
