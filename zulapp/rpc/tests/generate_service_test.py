#!/usr/bin/env python3
"""The service's C++ forms from the IDL as the thrift compiler parses it: a
method added to the IDL gets its row, structure and table, with the field ids
and unset marks the IDL writes; an IDL that the C++ forms cannot hold gets one
clear line and no files.

Usage: generate_service_test.py THRIFT GENERATOR IDL
"""

import os
import subprocess
import sys
import tempfile
import unittest

THRIFT, GENERATOR, IDL = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)


def generate(extra_structs="", extra_methods=""):
    """Generates from the service's IDL with the additions; (status, stderr, files)."""
    with open(IDL, encoding="utf-8") as f:
        text = f.read()
    service = text.index("service ZULService {")
    end = text.rindex("}")
    text = text[:service] + extra_structs + "\n" + text[service:end] + extra_methods + "\n}\n"
    with tempfile.TemporaryDirectory() as folder:
        idl = os.path.join(folder, "ZULService.thrift")
        with open(idl, "w", encoding="utf-8") as f:
            f.write(text)
        subprocess.run([THRIFT, "--gen", "json", "-out", folder, idl], check=True)
        out = os.path.join(folder, "out")
        run = subprocess.run([sys.executable, GENERATOR, os.path.join(folder, "ZULService.json"), out],
                             capture_output=True, text=True)
        files = {}
        if os.path.isdir(out):
            for name in os.listdir(out):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    files[name] = f.read()
        return run.returncode, run.stderr, files


def method_rows(files):
    return [line for line in files["ZULService.Methods.def"].splitlines() if line.startswith("ZULRPC_METHOD")]


class GenerateServiceTest(unittest.TestCase):
    def test_added_methods_get_their_row_structure_and_table(self):
        status, errors, files = generate()
        self.assertEqual(status, 0, errors)
        count = len(method_rows(files))
        # Ids with gaps, as the IDL gives them; only the annotated field is
        # marked, not one that merely has a marked field's name.
        status, errors, files = generate(
            extra_structs='struct Window {\n 1: i16 left\n 3: i32 state (unset = "129")\n 7: i32 level\n}\n',
            extra_methods="  i32 SetWindow(1: Window window, 4: string name)\n"
                          "  BinaryResult ReadJob(1: i16 bankIndex)\n")
        self.assertEqual(status, 0, errors)
        self.assertEqual(len(method_rows(files)), count + 2)
        cases = [
            # (file, text it holds); the added methods are numbered after the service's.
            ("ZULService.Methods.def",
             "ZULRPC_METHOD(%d, SetWindow, SetWindowArgs, CodeReturn, NoContext)" % count),
            # A shape the service has already: its structure is shared.
            ("ZULService.Methods.def",
             "ZULRPC_METHOD(%d, ReadJob, SingleI16Args, BinaryResult, NoContext)" % (count + 1)),
            ("ZULService.Structures.hpp",
             "struct Window {\n    int16_t left = 0;\n    int32_t state = NotSet;\n    int32_t level = 0;\n};"),
            ("ZULService.Structures.hpp", "struct SetWindowArgs {\n    Window window;\n    std::string name;\n};"),
            ("ZULService.Tables.inc", "ZULRPC_DESCRIBE(Window,\n                Field<&Window::left>(1, \"left\"),\n"
                                      "                Marked<&Window::state>(3, \"state\"),\n"
                                      "                Field<&Window::level>(7, \"level\"))"),
            ("ZULService.Tables.inc", "ZULRPC_DESCRIBE(SetWindowArgs,\n"
                                      "                Field<&SetWindowArgs::window>(1, \"window\", &kWindow),\n"
                                      "                Field<&SetWindowArgs::name>(4, \"name\"))"),
        ]
        for name, text in cases:
            with self.subTest(text=text):
                self.assertIn(text, files[name])
        # Window is not returned: it has no reply field.
        self.assertNotIn("ZULRPC_STRUCTURE_RETURN(Window)", files["ZULService.Tables.inc"])

    def test_what_the_forms_cannot_hold_is_refused(self):
        cases = [
            # (structures, methods, words of the error)
            ("", "  oneway void Ping()\n", "Ping is one-way"),
            ("", "  i64 GetUptime()\n", "GetUptime returns i64"),
            ("", "  i32 SetTable(1: map<string, i32> table)\n", "the type map"),
            ("", "  i32 SetSet(1: set<i32> values)\n", "the type set"),
            ("union Either {\n 1: i32 a\n 2: string b\n}\n", "", "union Either"),
            ("", "  double GetRatio()\n", "GetRatio returns double"),
            ("", "  i32 SetNames(1: list<string> names)\n", "SetNames: argument names holds a list"),
            ("", "  i32 SetJobs(1: JobListResult jobs)\n", "SetJobs: argument jobs holds a list"),
            ('struct Named {\n 1: string name (unset = "129")\n}\n', "", "Named.name: only an i32 field"),
            ('struct Coded {\n 1: i32 code (unset = "0")\n}\n', "", "Coded.code: only an i32 field"),
            ("", '  i32 SetLevel(1: i32 level (unset = "129"))\n', "SetLevel: argument level is annotated unset"),
        ]
        for structs, methods, words in cases:
            with self.subTest(words=words):
                status, errors, files = generate(structs, methods)
                self.assertEqual(status, 1)
                self.assertEqual(errors.count("\n"), 1, errors)
                self.assertIn(words, errors)
                self.assertEqual(files, {})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
