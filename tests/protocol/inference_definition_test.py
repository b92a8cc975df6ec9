"""serving/inference.proto against the protocol's published field list.

Every message, field, number, type and label listed in inference_fields.md
must be in our definition exactly so, and the service must have the listed
methods with their request and response types. The definition is compiled
by protoc into a descriptor set and read with the protobuf library that
grpcio clients use. Environment: QUARVEL_PROTOC, QUARVEL_SOURCE_DIR.
"""

import os
import re
import subprocess
import tempfile
import unittest

from google.protobuf import descriptor_pb2

HERE = os.path.dirname(os.path.abspath(__file__))
FIELD = re.compile(
    r"(?:(repeated|optional) )?(map<\w+, ?\w+>|\w+) (\w+) = (\d+)")
MESSAGE = re.compile(r"`(\w+) \{(.*?)\}`")


def fields_of(text):
    return {name: (label or "", kind.replace(" ", ""), int(number))
            for label, kind, name, number in FIELD.findall(text)}


def published():
    """(messages, methods) as the field list gives them: messages by full
    name ("ModelInferRequest.InferInputTensor") to {field: (label, type,
    number)}, methods by name to (request, response)."""
    messages, methods = {}, {}
    current = None
    in_bullets_of = None
    with open(os.path.join(HERE, "inference_fields.md")) as doc:
        for line in doc:
            line = line.strip()
            if line.startswith("| `"):
                cells = [c.strip() for c in line.strip("|").split("|")]
                for cell in cells[1:]:
                    for name, body in MESSAGE.findall(cell):
                        messages[name] = fields_of(body)
                names = [re.match(r"`(\w+)", c).group(1) for c in cells]
                methods[names[0]] = (names[1], names[2])
                continue
            header = re.fullmatch(r"`(\w+)`:", line)
            if header:
                current = in_bullets_of = header.group(1)
                messages.setdefault(current, {})
                continue
            nested = re.match(r"Its nested `(\w+)` is `\{(.*?)\}`", line)
            if nested:
                messages[current + "." + nested.group(1)] = fields_of(
                    nested.group(2))
                continue
            if line == "Its nested messages:":
                in_bullets_of = "nested"
                continue
            oneof = re.match(r"`(\w+)` is `oneof (\w+) \{(.*)\}`", line)
            if oneof:
                messages[oneof.group(1)] = {
                    name: ("oneof " + oneof.group(2), kind, number)
                    for name, (_, kind, number)
                    in fields_of(oneof.group(3)).items()}
                continue
            if line.startswith("- ") and in_bullets_of == "nested":
                for name, body in MESSAGE.findall(line):
                    messages[current + "." + name] = fields_of(body)
            elif line.startswith("- ") and in_bullets_of:
                messages[in_bullets_of].update(fields_of(line))
            elif not line.startswith("- "):
                in_bullets_of = None
    return messages, methods


def scalar_name(field):
    return descriptor_pb2.FieldDescriptorProto.Type.Name(field.type)[
        len("TYPE_"):].lower()


def defined():
    """The same two maps, read from our definition's descriptor."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "inference.pb")
        serving = os.path.join(os.environ["QUARVEL_SOURCE_DIR"], "serving")
        subprocess.run([os.environ["QUARVEL_PROTOC"], "-I", serving,
                        "--descriptor_set_out=" + out, "inference.proto"],
                       check=True)
        files = descriptor_pb2.FileDescriptorSet()
        with open(out, "rb") as data:
            files.ParseFromString(data.read())
    (file,) = files.file
    messages = {}

    def kind_of(field, maps):
        if field.type == field.TYPE_MESSAGE:
            simple = field.type_name.rsplit(".", 1)[1]
            if simple in maps:
                key, value = maps[simple]
                return "map<%s,%s>" % (key, value)
            return simple
        return scalar_name(field)

    def add(message, prefix):
        full = prefix + message.name
        maps = {}
        for nested in message.nested_type:
            if nested.options.map_entry:
                key, value = nested.field
                maps[nested.name] = (kind_of(key, {}), kind_of(value, {}))
            else:
                add(nested, full + ".")
        fields = {}
        for field in message.field:
            kind = kind_of(field, maps)
            if field.proto3_optional:
                label = "optional"
            elif field.HasField("oneof_index"):
                label = "oneof " + message.oneof_decl[field.oneof_index].name
            elif (field.label == field.LABEL_REPEATED
                  and not kind.startswith("map<")):
                label = "repeated"
            else:
                label = ""
            fields[field.name] = (label, kind, field.number)
        messages[full] = fields

    for message in file.message_type:
        add(message, "")
    (service,) = file.service
    methods = {m.name: (m.input_type.rsplit(".", 1)[1],
                        m.output_type.rsplit(".", 1)[1])
               for m in service.method
               if not m.client_streaming and not m.server_streaming}
    return file.package, service.name, messages, methods


class DefinitionTest(unittest.TestCase):

    def test_definition_matches_the_published_field_list(self):
        expected_messages, expected_methods = published()
        # The parser found the whole list, not a part of it.
        self.assertEqual(len(expected_messages), 18)
        self.assertEqual(len(expected_methods), 6)
        package, service, messages, methods = defined()
        self.assertEqual(package, "inference")
        self.assertEqual(service, "GRPCInferenceService")
        self.assertEqual(methods, expected_methods)
        self.assertEqual(messages, expected_messages)


if __name__ == "__main__":
    unittest.main()
