"""Median latency of REST inference calls with JSON tensors.

Usage: rest_p50.py PORT MODEL ELEMENTS CALLS

Posts CALLS calls (after a few unmeasured ones) of one FP32 tensor of
ELEMENTS values to http://127.0.0.1:PORT/v2/models/MODEL/infer over one
kept-alive connection, checks that the first reply echoes the input, and
prints the median time of a call in milliseconds: sending the body,
reading the whole reply, and parsing its JSON, as a client does.
"""

import http.client
import json
import statistics
import sys
import time


def main():
    port, model, elements, calls = (int(sys.argv[1]), sys.argv[2],
                                    int(sys.argv[3]), int(sys.argv[4]))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", "/v2/models/" + model)
    metadata = json.loads(connection.getresponse().read())
    name = metadata["inputs"][0]["name"]
    values = [i * 0.25 - 3.0 for i in range(elements)]
    body = json.dumps({"inputs": [{"name": name, "datatype": "FP32",
                                   "shape": [elements], "data": values}]})
    headers = {"Content-Type": "application/json"}
    times = []
    for call in range(calls + 3):
        start = time.perf_counter()
        connection.request("POST", "/v2/models/%s/infer" % model, body,
                           headers)
        reply = connection.getresponse()
        answer = json.loads(reply.read())
        took = time.perf_counter() - start
        if reply.status != 200:
            sys.exit("REST call failed with %d: %s" % (reply.status, answer))
        if call == 0 and answer["outputs"][0]["data"] != values:
            sys.exit("the model did not echo its input over REST")
        if call >= 3:
            times.append(took * 1000)
    print("%.3f" % statistics.median(times))


if __name__ == "__main__":
    main()
