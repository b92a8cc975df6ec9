"""A private nginx running the shipped deploy/nginx/quarvel-serving.conf in
front of daemons on loopback, with only its ports moved onto free ones on
127.0.0.1: what the fleet test and the fleet benchmark share.

Nginx is started and stopped by the code that makes it; stop() sends the
graceful SIGQUIT and waits.
"""

import os
import re
import signal
import socket
import subprocess
import time

import deploy_support as support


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
