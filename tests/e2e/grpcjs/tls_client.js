// One health check against the serving daemon from grpc-js, over TLS or
// plaintext, for the TLS tests.
//
// Usage: node tls_client.js <host:port> <ca.pem|-> [<cert.pem> <key.pem>]
// "-" for the authority means plaintext. Prints "SERVING" and exits 0 when
// the daemon answered; otherwise prints the gRPC code's name and exits 1.
'use strict';

const fs = require('node:fs');
const grpc = require('@grpc/grpc-js');

const DEADLINE_MS = 10000;

function credentials(caFile, certFile, keyFile) {
  if (caFile === '-') return grpc.credentials.createInsecure();
  const read = (file) => (file ? fs.readFileSync(file) : null);
  return grpc.credentials.createSsl(read(caFile), read(keyFile), read(certFile));
}

const [address, caFile, certFile, keyFile] = process.argv.slice(2);
const client = new grpc.Client(address, credentials(caFile, certFile, keyFile));
const identity = (bytes) => bytes;
client.makeUnaryRequest(
  '/grpc.health.v1.Health/Check', identity, identity, Buffer.alloc(0),
  { deadline: new Date(Date.now() + DEADLINE_MS) },
  (error, reply) => {
    client.close();
    // HealthCheckResponse{status: SERVING} is field 1, varint 1.
    if (!error && reply.equals(Buffer.from([0x08, 0x01]))) {
      console.log('SERVING');
      process.exit(0);
    }
    console.log(error ? grpc.status[error.code] : `reply ${reply.toString('hex')}`);
    process.exit(1);
  });
