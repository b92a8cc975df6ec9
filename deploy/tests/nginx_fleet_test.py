#!/usr/bin/python3
"""The nginx fleet example, for real: three daemons over the fake engine (it
echoes every input tensor) behind a private nginx running the shipped
deploy/nginx/quarvel-serving.conf, with only its ports moved onto free ones
on 127.0.0.1. The calls are made by quarvel-bench with --verify, so every
reply must hold exactly its request's tensors, and health is asked with
quarvel-client, as a user would.

Checks, through nginx: health answers; every call is answered and each
daemon takes a share; a call handed to a daemon that is down goes on to
another; a request larger than nginx's and gRPC's default limits gets
through; and when one daemon gets SIGTERM in the middle of a run, calls go
on to the other two, the calls that fail meanwhile are few and are
reported, and every call after that daemon exited succeeds.

  nginx_fleet_test.py --daemon BIN --engine-lib-dir DIR --nginx-conf FILE
                      --bench BIN --client BIN
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_support as support  # noqa: E402
import nginx_support  # noqa: E402

FLEET_SIZE = 3
# Sequential calls in the first phase: nginx's round-robin among idle
# daemons gives each about a third of them.
SEQUENTIAL_CALLS = 60
# The failover run: CONCURRENCY calls in flight for FAILOVER_SECONDS; the
# daemon is stopped once STOP_AFTER calls have been answered, which takes
# well under a second, and the run goes on long enough after the stop for
# the others to take calls, even on a slow machine.
CONCURRENCY = 4
STOP_AFTER = 80
FAILOVER_SECONDS = 8
# Calls that may fail while the daemon shuts down: those it was answering or
# had queued, and those nginx handed it on a kept-alive connection before the
# connection closed. A few per call in flight; far fewer than the run.
FAILURE_BOUND = 3 * CONCURRENCY
# Calls after the stopped daemon exited, all of which must succeed.
CALLS_AFTER_EXIT = 200
# 16 MiB: above nginx's default client_max_body_size (1 MiB) and gRPC's
# default receive limit (4 MiB).
LARGE_BYTES = 16 * 1024 * 1024
# A hang guard for one call, not a measure: an echo through nginx takes
# milliseconds. It keeps a broken setup from waiting minutes per call.
CALL_GUARD_SECONDS = 30


class Tools:
    """quarvel-bench and quarvel-client against one address."""

    def __init__(self, bench_path, client_path):
        self.bench_path = bench_path
        self.client_path = client_path

    def bench_command(self, port, *args):
        return [self.bench_path, "--address", "127.0.0.1:%d" % port,
                "--warmup", "0", "--verify", "--json",
                "--timeout", str(CALL_GUARD_SECONDS)] + list(args)

    @staticmethod
    def bench_result(completed_stdout, status, command):
        """The one measured level of a bench run as a dict, with the exit
        status beside it. A bench that printed no report (bad command line,
        no connection) raises; its own message is on standard error."""
        try:
            level = json.loads(completed_stdout)["levels"][0]
        except (ValueError, KeyError, IndexError):
            raise AssertionError("quarvel-bench printed no report (exit %d): %s"
                                 % (status, " ".join(command)))
        level["exit_status"] = status
        return level

    def bench(self, port, *args):
        command = self.bench_command(port, *args)
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True,
                              timeout=support.START_GUARD_SECONDS)
        return self.bench_result(done.stdout, done.returncode, command)

    def health(self, port, service):
        """The client's exit status and what it printed."""
        command = [self.client_path, "--address", "127.0.0.1:%d" % port,
                   "--timeout", str(CALL_GUARD_SECONDS), "health"]
        if service:
            command += ["--service", service]
        done = subprocess.run(command, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True,
                              timeout=support.START_GUARD_SECONDS)
        return done.returncode, done.stdout.strip()


def assert_all_succeeded(level, calls=None):
    assert level["exit_status"] == 0 and level["error_count"] == 0, \
        "quarvel-bench exit %d, %d of its calls failed: %s" % (
            level["exit_status"], level["error_count"], level["errors"])
    if calls is not None:
        assert level["calls"] == calls, \
            "%d calls answered, expected %d" % (level["calls"], calls)


def wait_for_predictions(daemons, baseline, count):
    """Waits until the daemons together logged `count` predictions more than
    `baseline`; False if that did not happen within the guard."""
    deadline = time.monotonic() + support.START_GUARD_SECONDS
    while time.monotonic() < deadline:
        if sum(d.predictions() for d in daemons) - baseline >= count:
            return True
        time.sleep(0.01)
    return False


def wait_until_refused(port):
    """Waits until nothing accepts connections on 127.0.0.1:port; False if
    something still did after the guard."""
    deadline = time.monotonic() + support.START_GUARD_SECONDS
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--engine-lib-dir", required=True)
    parser.add_argument("--nginx-conf", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--client", required=True)
    args = parser.parse_args()

    nginx_path = support.need_tool("nginx", "nginx")
    work = support.scratch_dir("quarvel-fleet-")
    tools = Tools(args.bench, args.client)

    # Bound to loopback, as the operations guide has fleet instances, so
    # that only nginx reaches them.
    daemons = [support.Daemon(args.daemon, args.engine_lib_dir,
                              os.path.join(work, "daemon%d" % i), device_id=i,
                              extra_env={"QUARVEL_LISTEN_ADDRESS": "127.0.0.1"})
               for i in range(FLEET_SIZE)]
    nginx = None
    status = 1
    try:
        for d in daemons:
            d.start()

        def start_nginx(name, ports):
            return nginx_support.Nginx(nginx_path, os.path.join(work, name),
                                       args.nginx_conf, ports).start()

        nginx = start_nginx("nginx", [d.port for d in daemons])
        status = run_fleet_checks(tools, daemons, nginx, start_nginx)
    finally:
        if nginx is not None:
            nginx.stop()
        for d in daemons:
            d.__exit__()
        support.clean_up(work, status)
    return status


def run_fleet_checks(tools, daemons, nginx, start_nginx):
    victim = daemons[-1]
    survivors = daemons[:-1]

    def health():
        for service in ("", "qv_serving.QVService"):
            status, said = tools.health(nginx.port, service)
            assert status == 0, "health %r: exit %d: %s" % (service, status,
                                                             said)

    def sequential_calls_share_the_fleet():
        before = [d.predictions() for d in daemons]
        level = tools.bench(nginx.port, "--concurrency", "1", "--channels",
                            "1", "--requests", str(SEQUENTIAL_CALLS))
        assert_all_succeeded(level, SEQUENTIAL_CALLS)
        # A record reaches the log a few milliseconds after its call
        # returns, so count only once all of them are there.
        wait_for_predictions(daemons, sum(before), SEQUENTIAL_CALLS)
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
        try:
            level = tools.bench(half_down.port, "--concurrency", "1",
                                "--requests", "4")
        finally:
            half_down.stop()
        assert_all_succeeded(level, 4)
        retried = [line for line in half_down.access_log().splitlines()
                   if "127.0.0.1:%d, " % dead_port in line]
        assert retried, "no call was tried on the dead port first:\n" + \
            half_down.access_log()

    def large_request():
        level = tools.bench(nginx.port, "--requests", "1", "--shape",
                            str(LARGE_BYTES), "--dtype", "uint8")
        assert_all_succeeded(level, 1)

    def failover():
        command = tools.bench_command(
            nginx.port, "--concurrency", str(CONCURRENCY),
            "--duration", str(FAILOVER_SECONDS))
        before = sum(d.predictions() for d in daemons)
        run = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            started = wait_for_predictions(daemons, before, STOP_AFTER)
            victim.terminate()
            signalled = time.monotonic()
            # The daemon closes its listener at once; its process may live
            # on for a while after (see exit_seconds below).
            closed = wait_until_refused(victim.port)
            at_close = [d.predictions() for d in survivors]
            out, _ = run.communicate(timeout=support.START_GUARD_SECONDS)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        exit_status = victim.wait()
        exit_seconds = time.monotonic() - signalled
        level = Tools.bench_result(out, run.returncode, command)
        assert started, "the run did not reach %d calls" % STOP_AFTER
        assert closed, "the stopped daemon kept accepting connections"
        assert exit_status == 0, \
            "the stopped daemon exited with %d" % exit_status
        print("     %d calls answered, %d failed while the daemon stopped: %s;"
              " it exited 0 %.1f s after SIGTERM"
              % (level["calls"], level["error_count"], level["errors"],
                 exit_seconds))
        assert "VERIFY_MISMATCH" not in level["errors"], \
            "a reply did not hold its request's tensors: %s" % level["errors"]
        assert level["error_count"] <= FAILURE_BOUND, \
            "%d calls failed, more than %d" % (level["error_count"],
                                               FAILURE_BOUND)
        gained = [d.predictions() - n for d, n in zip(survivors, at_close)]
        assert all(g > 0 for g in gained), \
            "after the stopped daemon closed its port, not every daemon " \
            "left took calls: %s" % gained

    def calls_after_failover():
        before = [d.predictions() for d in survivors]
        level = tools.bench(nginx.port, "--concurrency", str(CONCURRENCY),
                            "--requests", str(CALLS_AFTER_EXIT))
        assert_all_succeeded(level, CALLS_AFTER_EXIT)
        wait_for_predictions(survivors, sum(before), CALLS_AFTER_EXIT)
        gained = [d.predictions() - b for d, b in zip(survivors, before)]
        assert all(g > 0 for g in gained), \
            "not every daemon left took calls: %s" % gained
        health()

    checks = [
        ("health through nginx", health),
        ("sequential calls are echoed and shared by all daemons",
         sequential_calls_share_the_fleet),
        ("a call handed to a daemon that is down goes on to another",
         down_daemon_costs_no_call),
        ("a %d MiB request passes nginx" % (LARGE_BYTES >> 20), large_request),
        ("SIGTERM to one daemon mid-run: calls go on to the others", failover),
        ("after the failover every call succeeds, and health answers",
         calls_after_failover),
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
