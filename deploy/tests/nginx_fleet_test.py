#!/usr/bin/python3
"""The nginx fleet example, for real: three daemons over the fake engine (it
echoes every input tensor) behind a private nginx running the shipped
deploy/nginx/quarvel-serving.conf, with only its ports moved onto free ones
on 127.0.0.1.

Checks, through nginx: health answers; every call is answered with its own
inputs and each daemon takes a share; a request larger than nginx's and
gRPC's default limits gets through; and when one daemon gets SIGTERM in the
middle of a run, calls go on to the other two, the calls that fail meanwhile
are few and are reported, and every call after that daemon exited succeeds.

  nginx_fleet_test.py --daemon BIN --engine-lib-dir DIR --nginx-conf FILE
                      --proto FILE
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_support as support  # noqa: E402

FLEET_SIZE = 3
# Sequential calls in the first phase: nginx's round-robin among idle
# daemons gives each exactly a third of them.
SEQUENTIAL_CALLS = 60
# The failover phase: this many client threads, each making calls one after
# another; the daemon is stopped once STOP_AFTER calls have been answered,
# and each thread goes on for CALLS_AFTER_EXIT calls after it exited.
CLIENT_THREADS = 4
STOP_AFTER = 80
CALLS_AFTER_EXIT = 40
# Calls that may fail while the daemon shuts down: those it was answering or
# had queued, and those nginx handed it on a kept-alive connection before the
# connection closed. A few per client thread; far fewer than the run.
FAILURE_BOUND = 3 * CLIENT_THREADS
# 16 MiB: above nginx's default client_max_body_size (1 MiB) and gRPC's
# default receive limit (4 MiB).
LARGE_BYTES = 16 * 1024 * 1024
# A hang guard for one call, not a measure: an echo through nginx takes
# milliseconds. It keeps a broken setup from waiting minutes per call.
CALL_GUARD_SECONDS = 30


def fleet_config(shipped_conf, listen_port, daemon_ports):
    """The shipped config with its upstream servers replaced by the test's
    daemons (keeping the parameters of the first line) and its listen lines
    by one on 127.0.0.1. Comment lines are left alone."""
    text = open(shipped_conf).read()
    server_line = re.compile(r"^([ \t]*)server[ \t]+\S+:\d+(.*)\n", re.M)
    servers = list(server_line.finditer(text))
    assert servers, "the shipped config has no upstream server line"
    indent, params = servers[0].group(1), servers[0].group(2)
    fleet = "".join("%sserver 127.0.0.1:%d%s\n" % (indent, port, params)
                    for port in daemon_ports)
    text = replace_lines(text, servers, fleet)
    listen_line = re.compile(r"^([ \t]*)listen[ \t]+[^\s;]+(.*)\n", re.M)
    listens = list(listen_line.finditer(text))
    assert listens, "the shipped config has no listen line"
    indent, params = listens[0].group(1), listens[0].group(2)
    text = replace_lines(
        text, listens, "%slisten 127.0.0.1:%d%s\n" % (indent, listen_port,
                                                      params))
    # The access log goes into the prefix; its format stays the shipped one.
    text = re.sub(r"access_log\s+\S+", "access_log logs/access.log", text)
    return text


def replace_lines(text, matches, replacement):
    """text with the first of matches replaced and the others removed."""
    pieces = []
    end = 0
    for i, m in enumerate(matches):
        pieces.append(text[end:m.start()])
        if i == 0:
            pieces.append(replacement)
        end = m.end()
    pieces.append(text[end:])
    return "".join(pieces)


def main_config(prefix, fleet_conf_path):
    """The main context Debian's /etc/nginx/nginx.conf would give, pointed at
    the private prefix. One worker process, so round-robin is one sequence."""
    temp = os.path.join(prefix, "temp")
    lines = []
    if os.geteuid() == 0:
        # Workers would otherwise run as nobody and could not write the
        # private temp directories.
        lines.append("user root;")
    lines += [
        "worker_processes 1;",
        "pid %s;" % os.path.join(prefix, "nginx.pid"),
        "events { worker_connections 1024; }",
        "http {",
        "  client_body_temp_path %s/body;" % temp,
        "  proxy_temp_path %s/proxy;" % temp,
        "  fastcgi_temp_path %s/fastcgi;" % temp,
        "  uwsgi_temp_path %s/uwsgi;" % temp,
        "  scgi_temp_path %s/scgi;" % temp,
        "  include %s;" % fleet_conf_path,
        "}",
    ]
    return "\n".join(lines) + "\n"


class Nginx:
    def __init__(self, nginx_path, prefix, shipped_conf, daemon_ports):
        self.nginx_path = nginx_path
        self.prefix = prefix
        self.shipped_conf = shipped_conf
        self.daemon_ports = daemon_ports
        self.process = None
        self.port = None
        for sub in ("logs", "temp"):
            os.makedirs(os.path.join(prefix, sub), exist_ok=True)

    def start(self, tries=3):
        for _ in range(tries):
            self.port = support.free_port()
            fleet = os.path.join(self.prefix, "quarvel-serving.conf")
            with open(fleet, "w") as f:
                f.write(fleet_config(self.shipped_conf, self.port,
                                     self.daemon_ports))
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(main_config(self.prefix, fleet))
            self.log_path = os.path.join(self.prefix, "logs", "stderr")
            self.log = open(self.log_path, "ab")
            self.process = subprocess.Popen(
                [self.nginx_path, "-p", self.prefix, "-c", conf, "-e", "stderr",
                 "-g", "daemon off; error_log stderr notice;"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
            if self._wait_until_accepting():
                return self
            self.process.wait()
            self.log.close()
        raise RuntimeError("nginx did not start:\n" + self.read_log())

    def _wait_until_accepting(self):
        deadline = time.monotonic() + support.START_GUARD_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.process.kill()
        return False

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def access_log(self):
        path = os.path.join(self.prefix, "logs", "access.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful
            try:
                self.process.wait(timeout=support.START_GUARD_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.log.close()


class Client:
    """Echo calls through nginx: every reply must be the request's tensor."""

    def __init__(self, stubs, port):
        import grpc
        self.grpc = grpc
        self.stubs = stubs
        self.qv_pb2, qv_grpc, self.health_pb2, health_grpc = stubs
        # No message size limit on the client side either way: the large
        # call comes back as large as it went.
        self.channel = grpc.insecure_channel(
            "127.0.0.1:%d" % port,
            options=[("grpc.max_receive_message_length", -1),
                     ("grpc.max_send_message_length", -1)])
        self.qv = qv_grpc.QVServiceStub(self.channel)
        self.health = health_grpc.HealthStub(self.channel)

    def predict(self, payload):
        """None when the call came back with its own tensor, else a short
        description of what went wrong."""
        tensor = self.qv_pb2.Tensor(
            tensor_shape=self.qv_pb2.TensorShape(dims=[len(payload)]),
            tensor_type=self.qv_pb2.QV_UINT8, data=payload)
        try:
            reply = self.qv.Predict(
                self.qv_pb2.PredictRequest(data=[tensor]),
                timeout=CALL_GUARD_SECONDS)
        except self.grpc.RpcError as error:
            return "%s: %s" % (error.code().name, error.details())
        if len(reply.result) != 1 or reply.result[0].data != payload:
            return "OK but the reply is not the echo of the request"
        return None

    def health_status(self, service):
        reply = self.health.Check(
            self.health_pb2.HealthCheckRequest(service=service),
            timeout=CALL_GUARD_SECONDS)
        return self.health_pb2.HealthCheckResponse.ServingStatus.Name(
            reply.status)

    def close(self):
        self.channel.close()


class FailoverRun:
    """CLIENT_THREADS threads making echo calls; records each call's result
    and whether it began after the stopped daemon had exited."""

    def __init__(self, client):
        self.client = client
        self.lock = threading.Lock()
        self.answered = 0
        self.enough = threading.Condition(self.lock)
        self.exited = threading.Event()
        # Set when a call hit the guard: the run stops instead of hanging on.
        self.hung = threading.Event()
        self.failures_before_exit = []
        self.failures_after_exit = []
        self.calls_after_exit = 0

    def worker(self, index):
        after_exit = 0
        call = 0
        while after_exit < CALLS_AFTER_EXIT and not self.hung.is_set():
            began_after_exit = self.exited.is_set()
            payload = b"%d:%d" % (index, call)
            call += 1
            problem = self.client.predict(payload)
            if problem and problem.startswith("DEADLINE_EXCEEDED"):
                self.hung.set()
            with self.lock:
                if began_after_exit:
                    after_exit += 1
                    self.calls_after_exit += 1
                    if problem:
                        self.failures_after_exit.append(problem)
                elif problem:
                    self.failures_before_exit.append(problem)
                self.answered += 1
                self.enough.notify_all()

    def run(self, victim):
        threads = [threading.Thread(target=self.worker, args=(i,))
                   for i in range(CLIENT_THREADS)]
        for t in threads:
            t.start()
        with self.lock:
            self.enough.wait_for(
                lambda: self.answered >= STOP_AFTER or self.hung.is_set())
        victim.terminate()
        status = victim.wait()
        self.exited.set()
        for t in threads:
            t.join()
        return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--engine-lib-dir", required=True)
    parser.add_argument("--nginx-conf", required=True)
    parser.add_argument("--proto", required=True)
    args = parser.parse_args()

    nginx_path = support.need_tool("nginx", "nginx")
    work = support.scratch_dir("quarvel-fleet-")
    stubs = support.load_stubs(args.proto, os.path.join(work, "stubs"))

    daemons = [support.Daemon(args.daemon, args.engine_lib_dir,
                              os.path.join(work, "daemon%d" % i), device_id=i)
               for i in range(FLEET_SIZE)]
    nginx = None
    client = None
    status = 1
    try:
        for d in daemons:
            d.start()
        nginx = Nginx(nginx_path, os.path.join(work, "nginx"),
                      args.nginx_conf, [d.port for d in daemons]).start()
        client = Client(stubs, nginx.port)
        status = run_fleet_checks(
            client, daemons, nginx,
            lambda name, ports: Nginx(nginx_path, os.path.join(work, name),
                                      args.nginx_conf, ports).start())
    finally:
        if client is not None:
            client.close()
        if nginx is not None:
            nginx.stop()
        for d in daemons:
            d.__exit__()
        support.clean_up(work, status)
    return status


def run_fleet_checks(client, daemons, nginx, start_nginx):
    victim = daemons[-1]
    survivors = daemons[:-1]

    def health():
        for service in ("", "qv_serving.QVService"):
            status = client.health_status(service)
            assert status == "SERVING", "%r: %s" % (service, status)

    def sequential_calls_share_the_fleet():
        before = [d.predictions() for d in daemons]
        for i in range(SEQUENTIAL_CALLS):
            problem = client.predict(b"call %d" % i)
            assert problem is None, "call %d: %s" % (i, problem)
        shares = [d.predictions() - b for d, b in zip(daemons, before)]
        print("     calls per daemon: %s" % shares)
        assert sum(shares) == SEQUENTIAL_CALLS, \
            "the daemons logged %d predictions for %d calls" % (
                sum(shares), SEQUENTIAL_CALLS)
        fair = SEQUENTIAL_CALLS // len(daemons)
        assert min(shares) >= fair // 2, "uneven shares %s" % shares

    def down_daemon_costs_no_call():
        # nginx in front of one port where nothing listens and one daemon:
        # round-robin hands the dead port a call at once, which must go on
        # to the daemon instead of failing.
        dead_port = support.free_port()
        half_down = start_nginx("nginx-half-down",
                                [dead_port, daemons[0].port])
        half_client = Client(client.stubs, half_down.port)
        try:
            for i in range(4):
                problem = half_client.predict(b"call %d" % i)
                assert problem is None, "call %d: %s" % (i, problem)
        finally:
            half_client.close()
            half_down.stop()
        retried = [line for line in half_down.access_log().splitlines()
                   if "127.0.0.1:%d, " % dead_port in line]
        assert retried, "no call was tried on the dead port first:\n" + \
            half_down.access_log()

    def large_request():
        problem = client.predict(os.urandom(LARGE_BYTES))
        assert problem is None, problem

    def failover():
        run = FailoverRun(client)
        before = [d.predictions() for d in survivors]
        status = run.run(victim)
        assert not run.hung.is_set(), "a call hung"
        assert status == 0, "the stopped daemon exited with %d" % status
        failed = run.failures_before_exit
        print("     %d calls failed while the daemon stopped: %s"
              % (len(failed), sorted(set(failed))))
        assert not run.failures_after_exit, \
            "%d of %d calls after the exit failed: %s" % (
                len(run.failures_after_exit), run.calls_after_exit,
                sorted(set(run.failures_after_exit)))
        assert len(failed) <= FAILURE_BOUND, \
            "%d calls failed, more than %d" % (len(failed), FAILURE_BOUND)
        gained = [d.predictions() - b for d, b in zip(survivors, before)]
        assert all(g > 0 for g in gained), \
            "after the stop not every daemon left took calls: %s" % gained

    def health_after_failover():
        health()
        problem = client.predict(b"last call")
        assert problem is None, problem

    checks = [
        ("health through nginx", health),
        ("sequential calls are echoed and shared by all daemons",
         sequential_calls_share_the_fleet),
        ("a call handed to a daemon that is down goes on to another",
         down_daemon_costs_no_call),
        ("a %d MiB request passes nginx" % (LARGE_BYTES >> 20), large_request),
        ("SIGTERM to one daemon mid-run: calls go on to the others", failover),
        ("health and calls through nginx after the failover",
         health_after_failover),
    ]
    status = support.run_checks(checks, stop_on_failure=True)
    if status != 0:
        print("--- nginx log\n" + nginx.read_log())
        print("--- nginx access log (tail)\n" +
              "\n".join(nginx.access_log().splitlines()[-30:]))
        for d in daemons:
            print("--- daemon %d log (tail)\n%s" % (
                d.device_id, "\n".join(d.log().splitlines()[-15:])))
    return status


if __name__ == "__main__":
    sys.exit(main())
