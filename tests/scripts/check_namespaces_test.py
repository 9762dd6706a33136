"""The namespace check: namespaces that do not match their folder, the
forms it lets through, and the service's own sources, which must pass."""
import os
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check-namespaces")
check = SourceFileLoader("check_namespaces", SCRIPT).load_module()

# (name, files, expected findings as (file, line, words in the finding))
CASES = [
    ("own folder", {"vfs/entry/entry.hpp": "namespace cloudapi::vfs::entry {\nclass Entry {};\n}\n"}, []),
    ("top folder", {"kit/task.hpp": "namespace cloudapi::kit {\nusing Task = int;\n}\n"}, []),
    ("anonymous and detail inside",
     {"kit/a.cpp": "namespace cloudapi::kit {\nnamespace {\nint x;\n}\nnamespace detail {\nint y;\n}\n"
                   "namespace json_detail {\nint z;\n}\n}\n"}, []),
    ("outside the library",
     {"kit/b.hpp": "namespace cloudapi::kit { struct B {}; }\ntemplate <> struct fmt::formatter<int> {};\n"
                   "namespace std {\ntemplate <> struct hash<cloudapi::kit::B> {};\n}\n"}, []),
    ("another folder's classes declared ahead",
     {"vfs/entry/entry.hpp": "namespace cloudapi::kit {\nclass AsyncMutex;\ntemplate <class T> class Box;\n}\n"
                             "namespace cloudapi::vfs::entry {\nclass Entry;\n}\n"}, []),
    ("aliases and directives",
     {"drives/a.cpp": "namespace cloudapi::drives {\nnamespace pw = fuse_host;\nusing namespace std::chrono;\n}\n"},
     []),
    ("names in texts and comments",
     {"kit/c.cpp": '// namespace cloudapi {\nconst char* t = "namespace cloudapi::vfs {";\n'
                   'const char* r = R"(namespace cloudapi {)";\n'}, []),
    ("the library's root", {"vfs/d.hpp": "\nnamespace cloudapi {\nint d;\n}\n"},
     [("vfs/d.hpp", 2, "declare its names in cloudapi::vfs")]),
    ("top folder only", {"vfs/fs/e.hpp": "namespace cloudapi::vfs {\nint e;\n}\n"},
     [("vfs/fs/e.hpp", 1, "declare its names in cloudapi::vfs::fs")]),
    ("another folder", {"web/dav_share/f.hpp": "namespace cloudapi::webdav_server {\nint f;\n}\n"},
     [("web/dav_share/f.hpp", 1, "namespace cloudapi::webdav_server in web/dav_share")]),
    ("a named namespace inside", {"storages/g.cpp": "namespace cloudapi::storages {\nnamespace open {\nint g;\n}\n}\n"},
     [("storages/g.cpp", 2, "namespace cloudapi::storages::open")]),
    ("nested form", {"vfs/h.cpp": "namespace cloudapi {\nnamespace vfs {\nint h;\n}\n}\n"},
     [("vfs/h.cpp", 1, "namespace cloudapi in vfs")]),
    ("another folder's definitions",
     {"vfs/i.hpp": "namespace cloudapi::kit {\nclass AsyncMutex {};\n}\nnamespace cloudapi::vfs {}\n"},
     [("vfs/i.hpp", 1, "namespace cloudapi::kit in vfs")]),
    ("a function declared in another folder's namespace",
     {"vfs/j.hpp": "namespace cloudapi::kit {\nclass A;\nvoid run();\n}\n"},
     [("vfs/j.hpp", 1, "namespace cloudapi::kit in vfs")]),
]


def write_tree(folder, files):
    for rel, text in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Namespaces(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                found = check.findings(root)
                self.assertEqual(len(expected), len(found), found)
                for (rel, line, words), finding in zip(expected, found):
                    self.assertTrue(finding.startswith(f"{os.path.join(root, rel)}:{line}:"), finding)
                    self.assertIn(words, finding)

    def test_fails_naming_file_and_line(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"net/http/a.hpp": "#include <x>\n\nnamespace cloudapi::web_server {\n}\n"})
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(1, run.returncode)
            self.assertIn(os.path.join(root, "net/http/a.hpp") + ":3: namespace cloudapi::web_server in net/http",
                          run.stdout)

    def test_service_sources_pass(self):
        run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
