// serving/inference.proto as grpc-js clients load it (protobufjs, through
// @grpc/proto-loader) against the protocol's published field list: every
// listed message, field, number, type and label, and the service's
// methods. Prints "definition matches" and exits 0, or prints the
// differences and exits 1.
//
// Usage: node inference_definition.js <inference.proto> <inference_fields.md>
'use strict';

const fs = require('fs');
const assert = require('assert');
const protobuf = require('protobufjs');
const protoLoader = require('@grpc/proto-loader');

const FIELD = /(?:(repeated|optional) )?(map<\w+, ?\w+>|\w+) (\w+) = (\d+)/g;
const MESSAGE = /`(\w+) \{(.*?)\}`/g;

function fieldsOf(text, label) {
  const fields = {};
  for (const [, given, kind, name, number] of text.matchAll(FIELD)) {
    fields[name] = [label || given || '', kind.replace(' ', ''), Number(number)];
  }
  return fields;
}

// The same reading of the list as the Python definition test's.
function published(path) {
  const messages = {};
  const methods = {};
  let current = null;
  let bulletsOf = null;
  for (const raw of fs.readFileSync(path, 'utf8').split('\n')) {
    const line = raw.trim();
    if (line.startsWith('| `')) {
      const cells = line.replace(/^\||\|$/g, '').split('|').map((c) => c.trim());
      for (const cell of cells.slice(1)) {
        for (const [, name, body] of cell.matchAll(MESSAGE)) {
          messages[name] = fieldsOf(body);
        }
      }
      const names = cells.map((c) => /`(\w+)/.exec(c)[1]);
      methods[names[0]] = [names[1], names[2]];
      continue;
    }
    let match = /^`(\w+)`:$/.exec(line);
    if (match) {
      current = bulletsOf = match[1];
      messages[current] = messages[current] || {};
      continue;
    }
    match = /^Its nested `(\w+)` is `\{(.*?)\}`/.exec(line);
    if (match) {
      messages[`${current}.${match[1]}`] = fieldsOf(match[2]);
      continue;
    }
    if (line === 'Its nested messages:') {
      bulletsOf = 'nested';
      continue;
    }
    match = /^`(\w+)` is `oneof (\w+) \{(.*)\}`/.exec(line);
    if (match) {
      messages[match[1]] = fieldsOf(match[3], `oneof ${match[2]}`);
      continue;
    }
    if (line.startsWith('- ') && bulletsOf === 'nested') {
      for (const [, name, body] of line.matchAll(MESSAGE)) {
        messages[`${current}.${name}`] = fieldsOf(body);
      }
    } else if (line.startsWith('- ') && bulletsOf) {
      Object.assign(messages[bulletsOf], fieldsOf(line));
    } else if (!line.startsWith('- ')) {
      bulletsOf = null;
    }
  }
  return {messages, methods};
}

function simpleName(type) {
  return type.split('.').pop();
}

function defined(protoPath) {
  const root = new protobuf.Root().loadSync(protoPath, {keepCase: true});
  const messages = {};
  const add = (type, prefix) => {
    const full = prefix + type.name;
    const fields = {};
    for (const field of type.fieldsArray) {
      let label = '';
      let kind = simpleName(field.type);
      if (field.options && field.options.proto3_optional) {
        label = 'optional';
      } else if (field.partOf) {
        label = `oneof ${field.partOf.name}`;
      } else if (field.map) {
        kind = `map<${field.keyType},${kind}>`;
      } else if (field.repeated) {
        label = 'repeated';
      }
      fields[field.name] = [label, kind, field.id];
    }
    messages[full] = fields;
    for (const nested of type.nestedArray) {
      if (nested instanceof protobuf.Type) add(nested, `${full}.`);
    }
  };
  const inference = root.lookup('inference');
  for (const nested of inference.nestedArray) {
    if (nested instanceof protobuf.Type) add(nested, '');
  }
  const service = root.lookupService('inference.GRPCInferenceService');
  const methods = {};
  for (const method of service.methodsArray) {
    if (!method.requestStream && !method.responseStream) {
      methods[method.name] = [simpleName(method.requestType),
        simpleName(method.responseType)];
    }
  }
  return {messages, methods};
}

const [protoPath, listPath] = process.argv.slice(2);
const expected = published(listPath);
assert.strictEqual(Object.keys(expected.messages).length, 18,
    'the field list was not read whole');
const actual = defined(protoPath);
assert.deepStrictEqual(actual.methods, expected.methods);
assert.deepStrictEqual(actual.messages, expected.messages);
// And grpc-js's own loader makes a client of all six methods from it.
const loaded = protoLoader.loadSync(protoPath, {keepCase: true});
const service = loaded['inference.GRPCInferenceService'];
assert.deepStrictEqual(Object.keys(service).sort(),
    Object.keys(expected.methods).sort());
console.log('definition matches');
