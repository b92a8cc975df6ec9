#!/usr/bin/python3
"""The systemd template unit: systemd itself accepts it (systemd-analyze
verify, and its offline security review), its restart policy can come to a
stop, its sandbox settings are the ones operations.md promises, its stop
timeout covers the longest prediction the nginx example allows, and the
command line it builds from the example environment file is one the daemon
accepts.

verify refuses a unit whose ExecStart binary does not exist, and the unit
names /usr/bin/quarvel-serving, where the package puts it; so verify runs on
a copy whose ExecStart names the built daemon instead.

  systemd_unit_test.py --unit FILE --env-file FILE --daemon BIN
                       [--nginx-conf FILE]
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_support as support  # noqa: E402

INSTALLED_BINARY = "/usr/bin/quarvel-serving"
# systemd-analyze security's exposure, times ten: 0 is fully locked down,
# 100 is unprotected. The unit scores 17; a lost sandbox setting of weight
# shows as a rise past this.
EXPOSURE_THRESHOLD = 25

# Settings the sandbox relies on, and their values.
SANDBOX = [
    ("DynamicUser", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "yes"),
    ("PrivateTmp", "yes"),
    ("PrivateDevices", "yes"),
    ("NoNewPrivileges", "yes"),
    ("CapabilityBoundingSet", ""),
    ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
    ("SystemCallFilter", "@system-service"),
    ("LockPersonality", "yes"),
    ("KillSignal", "SIGTERM"),
]


def parse_unit(path):
    """{(section, key): [values in order]}."""
    settings = {}
    section = None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key.strip()), []).append(
                value.strip())
    return settings


def parse_env_file(path):
    values = {}
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key.strip()] = value.strip()
    return values


def seconds(span):
    """A systemd time span ("10s", "5min", "330", "1min 30s") in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600,
             "ms": 0.001}
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", span):
        assert unit in units, "unknown time unit in %r" % span
        total += float(number) * units[unit]
    return total


def nginx_read_timeout(path):
    text = open(path).read()
    match = re.search(r"^\s*grpc_read_timeout\s+(\S+);", text, re.M)
    assert match, "no grpc_read_timeout in " + path
    return seconds(match.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unit", required=True)
    parser.add_argument("--env-file", required=True)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--nginx-conf")
    args = parser.parse_args()

    analyze = support.need_tool("systemd-analyze", "systemd")
    unit = parse_unit(args.unit)
    work = support.scratch_dir("quarvel-unit-")

    def one(section, key):
        values = unit.get((section, key))
        assert values, "%s= is not set in [%s]" % (key, section)
        return values[-1]

    def instance_copy():
        """The unit as instance 0, its ExecStart on the built daemon."""
        text = open(args.unit).read()
        assert INSTALLED_BINARY in text
        path = os.path.join(work, "quarvel-serving@0.service")
        with open(path, "w") as f:
            f.write(text.replace(INSTALLED_BINARY,
                                 os.path.abspath(args.daemon)))
        return path

    def verify():
        path = instance_copy()
        result = subprocess.run([analyze, "verify", path],
                                capture_output=True, text=True)
        output = result.stdout + result.stderr
        # Lines about the host's own units are not ours to judge.
        ours = [line for line in output.splitlines()
                if "quarvel-serving" in line]
        assert result.returncode == 0 and not ours, \
            "systemd-analyze verify (status %d):\n%s" % (result.returncode,
                                                         output)

    def security():
        path = instance_copy()
        result = subprocess.run(
            [analyze, "security", "--offline=yes",
             "--threshold=%d" % EXPOSURE_THRESHOLD, path],
            capture_output=True, text=True)
        summary = [line for line in result.stdout.splitlines()
                   if "Overall exposure" in line]
        print("     " + (summary[0].strip("→ ") if summary else "no summary"))
        assert result.returncode == 0, \
            "exposure above %.1f:\n%s" % (EXPOSURE_THRESHOLD / 10.0,
                                          result.stdout + result.stderr)

    def notify_and_restart():
        assert one("Service", "Type") == "notify"
        assert one("Service", "Restart") == "always"
        # A refused command line (exit status 2) fails the same way again.
        assert one("Service", "RestartPreventExitStatus") == "2"
        interval = seconds(one("Unit", "StartLimitIntervalSec"))
        burst = int(one("Unit", "StartLimitBurst"))
        delay = seconds(one("Service", "RestartSec"))
        # Starts that fail at once come every RestartSec; the limit only
        # ends the loop if `burst` of them fit in the interval.
        assert delay * burst < interval, \
            "%d restarts %g s apart never fill %g s" % (burst, delay, interval)

    def sandbox():
        wrong = ["%s=%s (wanted %r)" % (key, unit.get(("Service", key)),
                                        value)
                 for key, value in SANDBOX
                 if unit.get(("Service", key), [None])[-1] != value]
        assert not wrong, "; ".join(wrong)

    def stop_timeout_covers_predictions():
        if not args.nginx_conf:
            return
        stop = seconds(one("Service", "TimeoutStopSec"))
        longest = nginx_read_timeout(args.nginx_conf)
        assert stop > longest, \
            "TimeoutStopSec %g s would kill a %g s prediction" % (stop,
                                                                 longest)

    def command_line_from_env_file():
        exec_start = one("Service", "ExecStart")
        words = exec_start.split()
        assert words[0] == INSTALLED_BINARY, "ExecStart runs %s" % words[0]
        assert "--device_id=%i" in words, "the instance is not the device"
        env = parse_env_file(args.env_file)
        used = re.findall(r"\$\{(\w+)\}", exec_start)
        missing = [v for v in used if v not in env]
        assert not missing, "the example file lacks %s" % missing
        # As systemd would run instance 0 with the example file, but on a
        # model that is not there and a free port, so the daemon stops
        # right after parsing, as a failed start (status 1): options it
        # rejected would print its usage and give status 2.
        env["QUARVEL_MODEL_PATH"] = os.path.join(work, "no-model", "1")
        env["QUARVEL_PORT"] = str(support.free_port())
        argv = [re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], w)
                .replace("%i", "0") for w in words[1:]]
        result = subprocess.run([args.daemon] + argv, capture_output=True,
                                text=True, timeout=support.START_GUARD_SECONDS,
                                env=dict(os.environ, **env))
        assert "USAGE" not in result.stdout, \
            "the daemon rejected %s:\n%s" % (argv, result.stdout)
        assert result.returncode == 1, "exit status %d" % result.returncode

    return support.clean_up(work, support.run_checks([
        ("systemd-analyze verify", verify),
        ("offline security review", security),
        ("Type=notify, and restarts that can come to a stop",
         notify_and_restart),
        ("sandbox settings", sandbox),
        ("stop timeout outlasts the longest prediction",
         stop_timeout_covers_predictions),
        ("the command line the unit builds is accepted",
         command_line_from_env_file),
    ]))


if __name__ == "__main__":
    sys.exit(main())
