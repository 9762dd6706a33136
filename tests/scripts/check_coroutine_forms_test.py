"""The miscompiled-forms check: forms it must catch, safe forms it must pass,
and the project's own sources (the service's and the tests'), which must
hold none."""
import os
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check-coroutine-forms")
check = SourceFileLoader("check_coroutine_forms", SCRIPT).load_module()

CAUGHT = [
    ("if", "if (co_await f()) g();", "condition"),
    ("negated if", "if (!co_await f()) co_return;", "condition"),
    ("while", "while (co_await status.changed()) {}", "condition"),
    ("negated while", "while (!co_await f()) {}", "condition"),
    ("switch", "switch (co_await check_token(std::string(*token))) {}", "condition"),
    ("after &&", "if (owner && co_await replace(*owner)) {}", "condition"),
    ("after ||", "if (done || co_await more()) {}", "condition"),
    ("after an init statement", "if (auto o = get(); o && co_await use(o)) {}", "condition"),
    ("compared", "if (co_await count() == 0) {}", "condition"),
    ("over lines", "if (first &&\n    !co_await second(a,\n                     b)) {\n}", "condition"),
    ("do while", "do { step(); } while (co_await more());", "condition"),
    ("for condition", "for (int i = 0; co_await more(i); ++i) {}", "condition"),
    ("capturing lambda", "co_await async_initiate<T, S>([state](auto h) { go(h); }, token);", "lambda"),
    ("capture by reference", "auto v = co_await spawn_blocking([&] { return work(); });", "lambda"),
    ("this capture", "co_return co_await spawn_blocking([this] { return dump(); });", "lambda"),
    ("mutable lambda", "co_await run([n = 1]() mutable { return ++n; });", "lambda"),
    ("braced temporary", "co_return co_await send(client, Request{Get, std::move(path)});", "braced"),
    ("braced temporary over lines",
     "co_return co_await send_with_fallback(\n    client, QuilmarRequest{HttpMethod::Get, std::move(path), std::nullopt});",
     "braced"),
    ("qualified braced temporary", "co_await put(ns::Item{name, 3});", "braced"),
    ("templated braced temporary", "co_await put(std::vector<std::string>{a, b});", "braced"),
    ("conditional of calls",
     "co_await announce_change(fs, over ? ChangeEvent::renamed_over(a, b, d) : ChangeEvent::renamed(a, b, d), n);",
     "conditional"),
    ("conditional of a call over lines", "co_await send(x,\n    ready ? make(a)\n          : other);", "conditional"),
    ("conditional of braces", "co_await put(flag ? Item{a} : Item{b});", "conditional"),
]

SAFE = [
    ("stored first", "bool ok = co_await f();\nif (!ok) co_return;"),
    ("declaration as condition", "if (auto v = co_await f()) use(*v);"),
    ("typed declaration", "while (std::optional<Item> item = co_await next()) {}"),
    ("declaration in while", "while (auto chunk = co_await receiver.receive()) {}"),
    ("condition without co_await", "if (done) co_await finish();"),
    ("co_await in the body", "if (ready) {\n    co_await send(std::move(x));\n}"),
    ("for init", "for (auto v = co_await first(); v; v = next(v)) {}"),
    ("named lambda", "auto work = [this] { return dump(); };\nco_return co_await spawn_blocking(std::move(work));"),
    ("lambda without captures", "co_await spawn_blocking([] { revoke_all_tokens(); });"),
    ("empty braces", "co_await writer.respond(std::move(head), {});"),
    ("empty braced type", "co_await request(api, Get, url, FormFields{}, body);"),
    ("named braced value", "QuilmarRequest request{Get, std::move(path)};\nco_await send(std::move(request));"),
    ("subscript", "co_await send(items[i], parts[k + 1]);"),
    ("in a comment", "// if (co_await f()) g();\n/* while (!co_await f()) */"),
    ("in a string", 'log("if (co_await f())");\nauto s = R"(while (co_await x))";'),
    ("lambda after the operand", "auto v = co_await f();\nrun([&] { use(v); });"),
    ("braces after the statement", "co_await f(a);\nItem item{a, b};"),
    ("conditional of numbers", "co_await respond_status(dav.writer, exists ? 204 : 201);"),
    ("conditional after a call", "co_await respond(w, lock.error() == Refusal::Conflict ? 423 : 507);"),
    ("conditional of names", "co_await on_completed(*entry, uploaded ? UploadEnd::Uploaded : UploadEnd::Cancelled);"),
    ("named conditional value", "ChangeEvent e = over ? renamed_over(a) : renamed(a);\nco_await announce(std::move(e));"),
]


class Forms(unittest.TestCase):
    def forms(self, source):
        return [form for _, form in check.findings(source)]

    def test_caught(self):
        for name, source, form in CAUGHT:
            with self.subTest(name):
                self.assertIn(form, self.forms(source), source)

    def test_safe(self):
        for name, source in SAFE:
            with self.subTest(name):
                self.assertEqual([], self.forms(source), source)

    def test_reports_file_and_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "sample.cpp")
            with open(path, "w") as f:
                f.write("Task<void> g() {\n    int a = 1;\n    if (!co_await f()) co_return;\n}\n")
            run = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True, text=True)
            self.assertEqual(1, run.returncode)
            self.assertIn(f"{path}:3: condition:", run.stdout)

    def test_service_sources_hold_none(self):
        run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
