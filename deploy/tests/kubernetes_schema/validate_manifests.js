#!/usr/bin/env node
// Reads a JSON array of Kubernetes objects on standard input and checks each
// against the Kubernetes API schema of kubernetes-models: the model class of
// its apiVersion and kind validates the whole object, field names and types
// included. Prints one line per object; exits 1 when any is invalid, 2 when
// an object's kind has no model.
"use strict";

const fs = require("fs");

// "apps/v1" -> "kubernetes-models/apps/v1", "v1" -> "kubernetes-models/v1".
function modelClass(apiVersion, kind) {
  let group;
  try {
    group = require("kubernetes-models/" + apiVersion);
  } catch (error) {
    return null;
  }
  return group[kind] || null;
}

const objects = JSON.parse(fs.readFileSync(0, "utf8"));
let status = 0;
for (const object of objects) {
  const name = `${object.kind} ${object.metadata && object.metadata.name}`;
  const Model = modelClass(object.apiVersion, object.kind);
  if (Model === null) {
    console.log(`no model for ${object.apiVersion} ${object.kind}`);
    status = Math.max(status, 2);
    continue;
  }
  try {
    new Model(object).validate();
    console.log(`valid ${name}`);
  } catch (error) {
    console.log(`invalid ${name}: ${error.message}`);
    status = 1;
  }
}
process.exit(status);
