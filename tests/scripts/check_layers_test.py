"""The layer check: upward includes it must catch, includes it must pass,
and the service's own sources, which must pass with their allow-list."""
import os
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")
check = SourceFileLoader("check_layers", SCRIPT).load_module()

# A small tree: the including file, what it includes, and the allow-list.
KIT = {"kit/task.hpp": "", "kit/logging/logging.hpp": ""}
STORAGES = {"storages/local/local.hpp": "", "grpc_server/service.hpp": ""}

# (name, files beside KIT and STORAGES, allow-list, expected findings as
# (file, line, words in the finding))
CASES = [
    ("downward from the root", {"vfs/tree.cpp": '#include "kit/task.hpp"\n'}, "", []),
    ("within one layer", {"storages/a.cpp": '#include "storages/local/local.hpp"\n'}, "", []),
    ("downward beside the includer",
     {"kit/logging/sink.cpp": '#include "logging.hpp"\n'}, "", []),
    ("upward", {"vfs/tree.cpp": '// tree\n#include "kit/task.hpp"\n#include "storages/local/local.hpp"\n'}, "",
     [("vfs/tree.cpp", 3, "upward include of storages/local/local.hpp")]),
    ("upward with spaces", {"kit/x.cpp": '#  include  "grpc_server/service.hpp"\n'}, "",
     [("kit/x.cpp", 1, "kit is below grpc_server")]),
    ("upward beside the includer",
     {"storages/local/local.cpp": '#include "local.hpp"\n',
      "crypt/a.cpp": '#include "../storages/local/local.hpp"\n'}, "",
     [("crypt/a.cpp", 1, "storages/local/local.hpp")]),
    ("allowed upward", {"storages/s.hpp": '#include "grpc_server/service.hpp"\n'},
     "storages/s.hpp -> grpc_server/service.hpp: the sign-in types live with the API\n", []),
    ("allowed edge of another file",
     {"storages/s.hpp": '#include "grpc_server/service.hpp"\n',
      "storages/t.hpp": '#include "grpc_server/service.hpp"\n'},
     "storages/s.hpp -> grpc_server/service.hpp: the sign-in types live with the API\n",
     [("storages/t.hpp", 1, "upward include of grpc_server/service.hpp")]),
    ("allowed edge gone", {"storages/s.hpp": '#include "kit/task.hpp"\n'},
     "# reasons\nstorages/s.hpp -> grpc_server/service.hpp: the sign-in types live with the API\n",
     [("ALLOW", 2, "no longer includes grpc_server/service.hpp")]),
    ("allowed edge without a reason", {}, "storages/s.hpp -> grpc_server/service.hpp\n",
     [("ALLOW", 1, "not 'includer -> included: why'")]),
    ("system and generated headers", {"kit/y.cpp": '#include <vector>\n#include "tavrin.pb.h"\n'}, "", []),
    ("commented out", {"kit/z.cpp": '// #include "grpc_server/service.hpp"\n'}, "", []),
    ("flat file at the root", {"shutdown.cpp": '#include "kit/task.hpp"\n'}, "",
     [("shutdown.cpp", 1, "directly in")]),
    ("folder in no layer", {"misc/a.hpp": ""}, "", [("misc", None, "folder in no layer")]),
]


def write_tree(folder, files):
    for rel, text in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Layers(unittest.TestCase):
    def test_cases(self):
        for name, files, allow, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = os.path.join(folder, "src")
                write_tree(root, {**KIT, **STORAGES, **files})
                allow_path = os.path.join(folder, "layers.allow")
                with open(allow_path, "w") as f:
                    f.write(allow)
                found = check.findings(root, allow_path)
                self.assertEqual(len(expected), len(found), found)
                for (rel, line, words), finding in zip(expected, found):
                    place = allow_path if rel == "ALLOW" else os.path.join(root, rel)
                    if line is not None:
                        place += f":{line}:"
                    self.assertTrue(finding.startswith(place), (finding, place))
                    self.assertIn(words, finding)

    def test_fails_naming_file_and_line(self):
        with tempfile.TemporaryDirectory() as folder:
            root = os.path.join(folder, "src")
            write_tree(root, {**KIT, "kit/a.cpp": '\n#include "service/main.hpp"\n', "service/main.hpp": ""})
            allow_path = os.path.join(folder, "layers.allow")
            open(allow_path, "w").close()
            run = subprocess.run([sys.executable, SCRIPT, root, allow_path], capture_output=True, text=True)
            self.assertEqual(1, run.returncode)
            self.assertIn(os.path.join(root, "kit/a.cpp") + ":2: upward include of service/main.hpp",
                          run.stdout)

    def test_service_sources_pass_with_their_allow_list(self):
        run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
