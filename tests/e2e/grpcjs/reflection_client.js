// Calls the serving daemon from grpc-js, a gRPC stack that shares no code
// with the daemon's: the service and its messages are learnt through the
// server's reflection service (v1alpha), not from a local .proto file.
//
// Usage: node reflection_client.js <host:port>
// Exits 0 when Predict echoed its tensor bit-exact and Test answered OK;
// otherwise prints what went wrong and exits 1.
'use strict';

const assert = require('node:assert/strict');
const grpc = require('@grpc/grpc-js');
const { GrpcReflection } = require('grpc-js-reflection-client');

const SERVICE = 'qv_serving.QVService';
const DEADLINE_MS = 60000;  // generous: CI may be a loaded 2-core machine

function call(client, method, request) {
  return new Promise((resolve, reject) => {
    const deadline = new Date(Date.now() + DEADLINE_MS);
    client[method](request, { deadline }, (error, reply) =>
      error ? reject(error) : resolve(reply));
  });
}

async function main(address) {
  const credentials = grpc.credentials.createInsecure();
  const reflection = new GrpcReflection(address, credentials);
  const services = await reflection.listServices();
  assert.ok(services.includes(SERVICE), `services listed: ${services}`);

  const descriptor = await reflection.getDescriptorBySymbol(SERVICE);
  const packageObject = descriptor.getPackageObject({
    keepCase: true, longs: String, enums: String, defaults: true,
  });
  const client = new packageObject.qv_serving.QVService(address, credentials);

  // Every byte value, so that any re-encoding on the way shows.
  const bytes = Buffer.alloc(256);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = i;
  const tensor = {
    tensor_shape: { dims: ['4', '64'] },
    tensor_type: 'QV_UINT8',
    data: bytes,
  };
  const reply = await call(client, 'Predict', { data: [tensor] });
  assert.equal(reply.result.length, 1);
  const output = reply.result[0];
  assert.equal(output.tensor_type, 'QV_UINT8');
  assert.deepEqual(output.tensor_shape.dims, ['4', '64']);
  assert.ok(Buffer.compare(Buffer.from(output.data), bytes) === 0,
            'output bytes differ from the input');

  const testReply = await call(client, 'Test', { data: [tensor] });
  assert.equal(testReply.result.length, 0);

  client.close();
  console.log('grpc-js client: Predict echoed and Test answered');
}

main(process.argv[2]).then(
  () => process.exit(0),
  (error) => {
    console.error('grpc-js client failed:', error);
    process.exit(1);
  });
