#!/usr/bin/env python3
"""Writes the C++ forms of the configuration service from its IDL.

Input: the parsed IDL as `thrift --gen json` gives it. Output, into a folder:
  ZULService.Structures.hpp  the value structures, one argument structure per
                             argument shape, and the service exception;
  ZULService.Methods.def     one ZULRPC_METHOD row per method, in IDL order;
  ZULService.Tables.inc      the field table of every structure and the reply
                             field of every returned structure.

What the IDL cannot say lives in METHOD_FORMS below. A structure's i32 field
annotated (unset = "129") starts at NotSet and a result holding that value is
never sent. A file whose text is unchanged is not rewritten, so that its
includers are not rebuilt.

Usage: generate_service.py PARSED_IDL.json OUTPUT_FOLDER
"""

import json
import os
import sys

# Per method, what the C++ forms add to the IDL:
#   "arguments": the name of the argument structure that the method's argument
#                shape gets (every method of the same ids and types shares it),
#                and, where they differ from the IDL's, its member names;
#   "returns":   the bare return form of a method returning i64 or an i32
#                that is not a result code;
#   "context":   the call context of its processor.
# A method with arguments of a shape no row names gets "<Method>Args" with the
# IDL's argument names; one returning a bare i32 gets CodeReturn.
METHOD_FORMS = {
    "GetCurrentTimeStamp": {"returns": "TimeStampReturn"},
    "GetKeepAliveMs": {"returns": "KeepAliveMsReturn", "context": "KeepAliveMsContext"},
    "UpConvertJobInfo": {"arguments": ("SingleBinaryArgs", ["document"])},
    "CheckDeviceCompatibility": {"arguments": ("SingleStringArgs", ["text"])},
    "AddValue": {"arguments": ("StringBinaryArgs", None)},
    "DumpProfileData": {"context": "DumpProfileDataContext"},
    "EndSession": {"context": "EndSessionCallContext"},
    "RestoreDefaults": {"arguments": ("SingleI32Args", ["value"])},
    "ClearJob": {"arguments": ("SingleI16Args", None)},
    "FinalizeUploadCapsule": {"arguments": ("StringI32Args", ["text", "waitTimeMs"])},
    "SetNetworkConfiguration": {"arguments": ("NetworkSettingsArgs", None),
                                "context": "SetNetworkConfigurationCallContext"},
    "RegisterToLive": {"arguments": ("SettingsDistanceShapeArgs", None)},
    "StartPhotometry": {"arguments": ("PhotometryArgs", None)},
    "StartFocus": {"arguments": ("FocusArgs", None)},
    "StartAcquireImage": {"arguments": ("TwoBinaryArgs", None)},
    "NewJob": {"arguments": ("I16BinaryArgs", None)},
    "UploadUnstagedImage": {"arguments": ("ImageDataArgs", None)},
    "UnStageImage": {"arguments": ("SingleI64Args", None)},
}

# The order in which the argument structures are declared: these first.
ARGUMENT_ORDER = ["SingleI16Args", "SingleI32Args", "SingleI64Args", "SingleStringArgs", "SingleBinaryArgs",
                  "StringBinaryArgs", "StringI32Args", "TwoBinaryArgs", "I16BinaryArgs", "NetworkSettingsArgs",
                  "SettingsDistanceShapeArgs", "PhotometryArgs", "FocusArgs"]

# The annotation of a field in which 129 (NotSet) means not set, and its one value.
UNSET_ANNOTATION = ("unset", "129")

CPP_TYPES = {"bool": "bool", "i16": "int16_t", "i32": "int32_t", "i64": "int64_t", "double": "double",
             "string": "std::string", "binary": "Binary"}
DEFAULTS = {"bool": "false", "i16": "0", "i32": "0", "i64": "0", "double": "0.0"}


class IdlError(Exception):
    pass


def type_key(field):
    """A comparable name of a field's type: i32, struct:ImageShape, list<...>."""
    type_id = field["typeId"]
    if type_id in CPP_TYPES:
        return type_id
    if type_id == "struct":
        return "struct:" + field["type"]["class"]
    if type_id == "list":
        element = field["type"]
        inner = {"typeId": element["elemTypeId"], "type": element.get("elemType")}
        if inner["typeId"] == "list":
            raise IdlError("a list of lists has no C++ form here")
        return "list<" + type_key(inner) + ">"
    raise IdlError("the type %s has no C++ form here" % type_id)


def cpp_type(key):
    if key.startswith("struct:"):
        return key[len("struct:"):]
    if key.startswith("list<"):
        return "std::vector<" + cpp_type(key[len("list<"):-1]) + ">"
    return CPP_TYPES[key]


def nested_of(key):
    """The structure of a structure field or of a list's elements, else None."""
    if key.startswith("list<"):
        key = key[len("list<"):-1]
    return key[len("struct:"):] if key.startswith("struct:") else None


class Structure:
    def __init__(self, name, members):
        # members: (id, C++ name, wire name, type key, marked unset)
        self.name = name
        self.members = members


def marked_unset(where, field):
    """True for a field annotated as unset at 129, which only an i32 can be."""
    annotation, value = UNSET_ANNOTATION
    annotations = field.get("annotations", {})
    if annotation not in annotations:
        return False
    if annotations[annotation] != value or field["typeId"] != "i32":
        raise IdlError('%s: only an i32 field can be (%s = "%s")' % (where, annotation, value))
    return True


def value_structures(idl):
    structures, exceptions, known = [], [], set()
    for s in idl["structs"]:
        if s.get("isUnion"):
            raise IdlError("union %s has no C++ form here" % s["name"])
        members = [(f["key"], f["name"], f["name"], type_key(f), marked_unset("%s.%s" % (s["name"], f["name"]), f))
                   for f in s["fields"]]
        for member in members:
            nested = nested_of(member[3])
            if nested is not None and nested not in known:
                raise IdlError("%s.%s uses %s before it is declared" % (s["name"], member[1], nested))
        known.add(s["name"])
        (exceptions if s["isException"] else structures).append(Structure(s["name"], members))
    return structures, exceptions


def holds_list(key, structures):
    """True when a value of the type is or holds a list (through its structures)."""
    if key.startswith("list<"):
        return True
    nested = nested_of(key)
    return nested is not None and any(holds_list(m[3], structures) for m in structures[nested].members)


def check_arguments(functions, structures):
    # The argument reader takes scalars, texts, binaries and structures only;
    # an argument has no unset mark (a structure's field may).
    by_name = {s.name: s for s in structures}
    for f in functions:
        for a in f["arguments"]:
            if holds_list(type_key(a), by_name):
                raise IdlError("%s: argument %s holds a list, which arguments cannot" % (f["name"], a["name"]))
            if UNSET_ANNOTATION[0] in a.get("annotations", {}):
                raise IdlError("%s: argument %s is annotated %s, which only a structure's field can be"
                               % (f["name"], a["name"], UNSET_ANNOTATION[0]))


def shape_of(function):
    return tuple((a["key"], type_key(a)) for a in function["arguments"])


def argument_structures(functions):
    """The argument structure of every method, and the structures in declaration order."""
    names = {f["name"] for f in functions}
    for method in METHOD_FORMS:
        if method not in names:
            raise IdlError("METHOD_FORMS names %s, which the service does not have" % method)
    by_shape = {}
    for f in functions:
        form = METHOD_FORMS.get(f["name"], {}).get("arguments")
        if form is None:
            continue
        shape = shape_of(f)
        name, member_names = form
        member_names = member_names or [a["name"] for a in f["arguments"]]
        if len(member_names) != len(shape):
            raise IdlError("%s: %d member names for %d arguments" % (name, len(member_names), len(shape)))
        if shape in by_shape:
            raise IdlError("%s and %s have the same argument shape" % (by_shape[shape].name, name))
        by_shape[shape] = Structure(name, [(k, m, m, t, False) for (k, t), m in zip(shape, member_names)])
    of_method = {}
    for f in functions:
        shape = shape_of(f)
        if not shape:
            of_method[f["name"]] = "EmptyArgs"
            continue
        if shape not in by_shape:
            by_shape[shape] = Structure(f["name"] + "Args",
                                        [(a["key"], a["name"], a["name"], type_key(a), False) for a in f["arguments"]])
        of_method[f["name"]] = by_shape[shape].name
    order = {name: i for i, name in enumerate(ARGUMENT_ORDER)}
    ordered = sorted(by_shape.values(), key=lambda s: order.get(s.name, len(order)))
    return of_method, ordered


def return_of(function):
    forms = METHOD_FORMS.get(function["name"], {})
    type_id = function["returnTypeId"]
    if type_id == "struct":
        if "returns" in forms:
            raise IdlError("%s returns a structure, not a bare form" % function["name"])
        return function["returnType"]["class"]
    if "returns" in forms:
        return forms["returns"]
    if type_id == "i32":
        return "CodeReturn"
    raise IdlError("%s returns %s, which needs a bare form in METHOD_FORMS" % (function["name"], type_id))


def declare(structure, out):
    out.append("struct %s {" % structure.name)
    lists = [m for m in structure.members if m[3].startswith("list<")]
    if lists:
        out.append("    %s() { %s }" % (structure.name,
                                        " ".join("ReserveResultList(%s);" % m[1] for m in lists)))
    for member in structure.members:
        key = member[3]
        if member[4]:
            initial = " = NotSet"
        elif key in DEFAULTS:
            initial = " = " + DEFAULTS[key]
        else:
            initial = ""
        out.append("    %s %s%s;" % (cpp_type(key), member[1], initial))
    out.append("};")


def structures_header(values, arguments, exceptions):
    out = ["// Generated from the service's IDL by idl/generate_service.py: do not edit.",
           "// The value structures, one argument structure per argument shape (named",
           "// per method by ZULService.Methods.def), and the service exception. Plain",
           "// data; their wire form is described once per structure in",
           "// ZULService.Description.hpp.",
           "#pragma once",
           "",
           "#include \"ZULService.Basics.hpp\"",
           "",
           "namespace ORK710_NS {",
           "namespace Service {",
           "",
           "// ---- value structures ----",
           ""]
    for s in values:
        declare(s, out)
    out += ["", "// ---- argument structures, one per shape ----", ""]
    for s in arguments:
        declare(s, out)
    out += ["", "// ---- the service exception ----", ""]
    for s in exceptions:
        declare(s, out)
    out += ["", "}  // namespace Service", "}  // namespace ORK710_NS", ""]
    return "\n".join(out)


def methods_def(functions, of_method):
    out = ["// Generated from the service's IDL by idl/generate_service.py: do not edit.",
           "// ZULRPC_METHOD(index, name, argument structure, return form, call context)"]
    for index, f in enumerate(functions):
        if f.get("oneway"):
            raise IdlError("%s is one-way; the service's methods are two-way" % f["name"])
        context = METHOD_FORMS.get(f["name"], {}).get("context", "NoContext")
        out.append("ZULRPC_METHOD(%d, %s, %s, %s, %s)" % (index, f["name"], of_method[f["name"]], return_of(f),
                                                          context))
    return "\n".join(out) + "\n"


def describe(structure):
    fields = []
    for member in structure.members:
        maker = "Marked" if member[4] else "Field"
        nested = nested_of(member[3])
        extra = ", &k%s" % nested if nested else ""
        fields.append("%s<&%s::%s>(%d, \"%s\"%s)" % (maker, structure.name, member[1], member[0], member[2], extra))
    return "ZULRPC_DESCRIBE(%s,\n                %s)" % (structure.name, ",\n                ".join(fields))


def tables(values, arguments, functions):
    returned = {f["returnType"]["class"] for f in functions if f["returnTypeId"] == "struct"}
    out = ["// Generated from the service's IDL by idl/generate_service.py: do not edit.",
           "// ZULRPC_DESCRIBE(structure, fields...), nested structures first;",
           "// ZULRPC_STRUCTURE_RETURN(structure) for every structure a method returns."]
    out += [describe(s) for s in values + arguments]
    out += ["ZULRPC_STRUCTURE_RETURN(%s)" % s.name for s in values if s.name in returned]
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: generate_service.py PARSED_IDL.json OUTPUT_FOLDER\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        idl = json.load(f)
    try:
        if len(idl["services"]) != 1:
            raise IdlError("the IDL must declare one service")
        functions = idl["services"][0]["functions"]
        values, exceptions = value_structures(idl)
        check_arguments(functions, values + exceptions)
        of_method, arguments = argument_structures(functions)
        outputs = {
            "ZULService.Structures.hpp": structures_header(values, arguments, exceptions),
            "ZULService.Methods.def": methods_def(functions, of_method),
            "ZULService.Tables.inc": tables(values, arguments, functions),
        }
    except IdlError as error:
        sys.stderr.write("generate_service.py: %s\n" % error)
        return 1
    os.makedirs(argv[2], exist_ok=True)
    for name, text in outputs.items():
        write_if_changed(os.path.join(argv[2], name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
