#!/usr/bin/python3
"""The Kubernetes example against the daemon it runs: the probes, the
container port and the Service reach the port the daemon is told to listen
on (the daemon's default, read from its usage text); readiness asks for
qv_serving.QVService; the pod drains (preStop pause, then a grace period
longer than it); the model comes from a read-only volume; the container
runs unprivileged on a read-only root file system; the pod is in the
Guaranteed QoS class with whole CPUs; the pod sets the OpenMP variables of
the shipped systemd unit and, like it, no allocator variable (the daemon's
are compiled in); the engine's metrics port is scraped; and every object is
valid against the Kubernetes API schema (the npm package kubernetes-models,
run by node; the schema checks types, formats, enumerations and required
fields, not unknown field names).

With --kserve, the KServe serving runtime and the InferenceService that uses
it, against the same daemon: the container KServe builds from the two (the
runtime's, with the InferenceService's args appended and its env and
resources over the runtime's) passes each daemon option once and only
options the daemon has, sets only variables the daemon reads (its settings
table in docs/operations.md, or the names its sources read), turns the
standard inference protocol on, and opens its gRPC port at --port and its
REST port where QUARVEL_HTTP_ADDRESS says; the probes ask the REST port's
/v2/health endpoints; the model is a version directory under /mnt/models,
where KServe mounts the storageUri; the metrics are scraped where the HTTP
listener serves them; the pod drains, runs unprivileged and is Guaranteed,
as the Deployment's; and the core Kubernetes parts of both (the container,
the volumes, the pod fields) are valid against the schema. KServe's own
resources have no schema here: their fields are checked by hand.

  kubernetes_manifests_test.py --manifests DIR [--kserve DIR] [--daemon BIN]
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_support as support  # noqa: E402

SERVICE_NAME = "qv_serving.QVService"
FALLBACK_DEFAULT_PORT = 5500

# The schema validator and its npm packages, pinned by package-lock.json and
# installed into node_modules there (git-ignored) when missing.
SCHEMA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "kubernetes_schema")
# npm may fetch the packages over a slow link.
NPM_INSTALL_TIMEOUT_SECONDS = 240
# Objects for tools other than the API server, which has no schema for them.
NOT_API_OBJECTS = ("kustomize.config.k8s.io/",)

# Kubernetes quantity suffixes ("4", "500m", "8Gi", "1G").
QUANTITY_SUFFIXES = {
    "m": 1e-3, "": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12, "P": 1e15,
    "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40, "Pi": 2**50,
}


def quantity(value):
    """The number a Kubernetes quantity stands for."""
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)([a-zA-Z]*)", str(value))
    assert match and match.group(2) in QUANTITY_SUFFIXES, \
        "%r is not a quantity" % (value,)
    return float(match.group(1)) * QUANTITY_SUFFIXES[match.group(2)]


def schema_errors(documents):
    """Validates the API objects among `documents` with kubernetes-models;
    gives the validator's report when any is invalid, else None. Skips when
    node or npm is missing."""
    node = shutil.which("node")
    npm = shutil.which("npm")
    if node is None or npm is None:
        support.skip("node or npm is not installed (Debian packages nodejs, npm)")
    if not os.path.isdir(os.path.join(SCHEMA_DIR, "node_modules")):
        subprocess.run([npm, "ci", "--no-audit", "--no-fund",
                        "--prefix", SCHEMA_DIR],
                       check=True, stdout=subprocess.DEVNULL,
                       timeout=NPM_INSTALL_TIMEOUT_SECONDS)
    objects = [d for d in documents
               if not d["apiVersion"].startswith(NOT_API_OBJECTS)]
    result = subprocess.run(
        [node, os.path.join(SCHEMA_DIR, "validate_manifests.js")],
        input=json.dumps(objects), capture_output=True, text=True,
        cwd=SCHEMA_DIR)
    print("     " + result.stdout.strip().replace("\n", "\n     "))
    if result.returncode != 0:
        return result.stdout + result.stderr
    return None


def daemon_default_port(daemon):
    """The default of --port as the daemon's usage text states it."""
    if not daemon:
        return FALLBACK_DEFAULT_PORT
    usage = subprocess.run([daemon], capture_output=True, text=True,
                           check=True).stdout
    match = re.search(r"^--port\s.*default is (\d+)", usage, re.M)
    assert match, "no default port in the usage text:\n" + usage
    return int(match.group(1))


def load_documents(directory):
    try:
        import yaml
    except ImportError:
        support.skip("PyYAML is not installed (Debian package python3-yaml)")
    documents = []
    for path in sorted(glob.glob(os.path.join(directory, "*.yaml"))):
        with open(path) as f:
            documents += [d for d in yaml.safe_load_all(f) if d]
    return documents


def pause_seconds(pre_stop):
    """How long a preStop hook holds the pod, for the sleep action or an
    exec of sleep."""
    if "sleep" in pre_stop:
        return int(pre_stop["sleep"]["seconds"])
    command = pre_stop.get("exec", {}).get("command", [])
    assert command and os.path.basename(command[0]) == "sleep", \
        "preStop is neither a sleep action nor an exec of sleep: %r" % pre_stop
    return int(command[1])


# The systemd unit whose process settings the pod must share.
SYSTEMD_UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                            "systemd", "quarvel-serving@.service")


# Variables read before the daemon's main: the allocators' and OpenMP's.
PROCESS_SETTING = re.compile(r"(?:MALLOC_|GLIBC_TUNABLES|OMP_)\w*")


def unit_process_settings(unit):
    """{name: value} of the unit's Environment= lines for the C library's
    allocator and for OpenMP, which act before the daemon's main."""
    settings = {}
    with open(unit) as f:
        for line in f:
            match = re.fullmatch(r"Environment=(\w+)=(.*)", line.strip())
            if match and not PROCESS_SETTING.fullmatch(match.group(1)):
                match = None
            if match:
                settings[match.group(1)] = match.group(2)
    return settings


# The daemon's sources, for the variables it reads, and its settings table.
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                          "..")
OPERATIONS_DOC = os.path.join(SOURCE_DIR, "docs", "operations.md")
DAEMON_SOURCE_DIRS = ("engine", "serving", "log")

# KServe mounts or downloads an InferenceService's storageUri here.
KSERVE_MODEL_DIR = "/mnt/models"
# The container of a serving runtime that KServe serves from.
KSERVE_CONTAINER = "kserve-container"
KSERVE_PROTOCOLS = ("v1", "v2", "grpc-v1", "grpc-v2")
KSERVE_RUNTIME_KINDS = ("ServingRuntime", "ClusterServingRuntime")


def daemon_variables():
    """The QUARVEL_* variables the daemon reads: the names in the first
    column of operations.md's tables, and the string literals of its
    sources (not its tests)."""
    names = set()
    with open(OPERATIONS_DOC) as f:
        for line in f:
            if line.startswith("| `"):
                names.update(re.findall(r"`(QUARVEL_\w+)`",
                                        line.split("|")[1]))
    for top in DAEMON_SOURCE_DIRS:
        for root, dirs, files in os.walk(os.path.join(SOURCE_DIR, top)):
            dirs[:] = [d for d in dirs if d != "tests"]
            for name in files:
                if name.endswith((".cc", ".h")):
                    with open(os.path.join(root, name)) as f:
                        names.update(re.findall(r'"(QUARVEL_[A-Z0-9_]*[A-Z0-9])"',
                                                f.read()))
    return names


def daemon_options(daemon):
    """The --options the daemon's usage text lists; None without a daemon."""
    if not daemon:
        return None
    usage = subprocess.run([daemon], capture_output=True, text=True,
                           check=True).stdout
    return set(re.findall(r"^--(\w+)\s", usage, re.M))


def address_port(address, variable):
    match = re.fullmatch(r"(?:[0-9.]+|\[[0-9a-f:]+\]):(\d+)", address or "")
    assert match, "%s is %r" % (variable, address)
    return int(match.group(1))


def check_drains(pod, container):
    pre_stop = container["lifecycle"]["preStop"]
    pause = pause_seconds(pre_stop)
    grace = pod.get("terminationGracePeriodSeconds", 30)
    assert pause > 0, "preStop pause %d" % pause
    assert grace > pause, \
        "grace period %d s is not longer than the preStop pause %d s" % (
            grace, pause)


def check_unprivileged(pod, container):
    pod = pod.get("securityContext", {})
    own = container.get("securityContext", {})
    assert own.get("runAsNonRoot", pod.get("runAsNonRoot")) is True, \
        "runAsNonRoot is not set"
    assert own.get("runAsUser", pod.get("runAsUser", 0)) != 0, \
        "runs as user 0"
    assert own.get("readOnlyRootFilesystem") is True, \
        "the root file system is writable"
    assert own.get("allowPrivilegeEscalation") is False, \
        "privilege escalation is allowed"
    assert "ALL" in own.get("capabilities", {}).get("drop", []), \
        "capabilities are not all dropped"


def check_guaranteed_whole_cpus(container):
    resources = container["resources"]
    requests = resources.get("requests", {})
    limits = resources.get("limits", {})
    for what in ("cpu", "memory"):
        assert what in limits, "no %s limit" % what
        # A request left out defaults to the limit.
        request = requests.get(what, limits[what])
        assert quantity(request) == quantity(limits[what]), \
            "%s request %s is not its limit %s, so the pod is not " \
            "Guaranteed" % (what, request, limits[what])
    cpus = quantity(limits["cpu"])
    assert cpus >= 1 and cpus == int(cpus), \
        "%s CPUs are not whole CPUs" % limits["cpu"]


def kserve_container(runtime, model):
    """The container KServe runs for the InferenceService predictor `model`
    on `runtime`: the runtime's kserve-container, with the model's args
    after its own, the model's env over the runtime's by name, and the
    model's resources in place of the runtime's."""
    containers = runtime["spec"]["containers"]
    assert [c["name"] for c in containers] == [KSERVE_CONTAINER], \
        "the runtime's containers are %r, not one %s" % (
            [c["name"] for c in containers], KSERVE_CONTAINER)
    container = json.loads(json.dumps(containers[0]))
    container["args"] = container.get("args", []) + model.get("args", [])
    env = {e["name"]: e for e in container.get("env", [])}
    env.update({e["name"]: e for e in model.get("env", [])})
    container["env"] = list(env.values())
    if "resources" in model:
        container["resources"] = model["resources"]
    return container


def kserve_checks(directory, daemon, deployment):
    """The checks of the KServe manifests in `directory`; `deployment` is
    the Deployment whose metrics path and draining they share."""
    documents = load_documents(directory)
    runtimes = [d for d in documents if d["kind"] in KSERVE_RUNTIME_KINDS]
    services = [d for d in documents if d["kind"] == "InferenceService"]
    assert len(runtimes) == 1 and len(services) == 1, \
        "%d serving runtimes and %d InferenceServices" % (
            len(runtimes), len(services))
    runtime, service = runtimes[0], services[0]
    predictor = service["spec"]["predictor"]
    model = predictor["model"]
    container = kserve_container(runtime, model)
    env = {e["name"]: e.get("value") for e in container.get("env", [])}

    def arguments():
        values = {}
        for arg in container.get("args", []):
            name, sep, value = arg.partition("=")
            assert arg.startswith("--") and sep, \
                "%r is not one --name=value argument" % arg
            # The daemon takes the later of two; one would be ignored.
            assert name[2:] not in values, "%s is given twice" % name
            values[name[2:]] = value
        return values

    def http_port():
        return address_port(env.get("QUARVEL_HTTP_ADDRESS"),
                            "QUARVEL_HTTP_ADDRESS")

    def ports():
        return {p.get("name"): p["containerPort"] for p in container["ports"]}

    def runtime_fits_the_service():
        assert runtime["apiVersion"] == "serving.kserve.io/v1alpha1", \
            runtime["apiVersion"]
        assert service["apiVersion"] == "serving.kserve.io/v1beta1", \
            service["apiVersion"]
        assert model.get("runtime") == runtime["metadata"]["name"], \
            "the InferenceService names runtime %r" % model.get("runtime")
        formats = {f["name"]: f for f in runtime["spec"]["supportedModelFormats"]}
        assert model["modelFormat"]["name"] in formats, \
            "model format %r is not among %r" % (model["modelFormat"], formats)
        protocols = runtime["spec"]["protocolVersions"]
        assert set(protocols) <= set(KSERVE_PROTOCOLS), protocols
        assert {"v2", "grpc-v2"} <= set(protocols), \
            "the runtime speaks %r, not both V2 protocols" % protocols
        # KServe defaults an InferenceService to v1, which this runtime
        # does not speak.
        assert model.get("protocolVersion") in protocols, \
            "the InferenceService asks for protocol %r" % \
            model.get("protocolVersion")

    def options_are_the_daemons():
        values = arguments()
        for name in ("model_path", "model_name", "port", "device_id"):
            assert name in values, "--%s is missing" % name
        assert values["device_id"] == "0", "one device per pod: device 0"
        known = daemon_options(daemon)
        if known is not None:
            unknown = set(values) - known
            assert not unknown, "the daemon has no option %s (it has %s)" % (
                ", ".join(sorted(unknown)), ", ".join(sorted(known)))

    def variables_are_the_daemons():
        known = daemon_variables()
        unknown = [n for n in env if n.startswith("QUARVEL_")
                   and n not in known]
        assert not unknown, "the daemon reads no %s" % ", ".join(unknown)
        assert env.get("QUARVEL_OPEN_INFERENCE") == "on", \
            "QUARVEL_OPEN_INFERENCE is %r" % env.get("QUARVEL_OPEN_INFERENCE")
        assert "QUARVEL_METRICS_ADDRESS" not in env, \
            "both names of the HTTP listener's address are set"
        assert not [n for n in env if n.startswith("QUARVEL_TLS_")], \
            "TLS is set, but the probes and KServe speak plain HTTP"

    def ports_match():
        named = ports()
        grpc_port = int(arguments()["port"])
        assert named.get("h2c") == grpc_port, \
            "the gRPC port (h2c) is %r, --port=%d" % (named.get("h2c"), grpc_port)
        assert named.get("http1") == http_port(), \
            "the REST port (http1) is %r, QUARVEL_HTTP_ADDRESS's is %d" % (
                named.get("http1"), http_port())
        assert container["ports"][0]["containerPort"] == http_port(), \
            "the REST port is not the first, which KServe's Service reaches"

    def probes_ask_the_rest_port():
        expected = {"startupProbe": "/v2/health/ready",
                    "readinessProbe": "/v2/health/ready",
                    "livenessProbe": "/v2/health/live"}
        for probe, path in expected.items():
            spec = container.get(probe)
            assert spec and "httpGet" in spec, "%s is not an HTTP probe" % probe
            get = spec["httpGet"]
            assert get.get("path") == path, "%s asks %r" % (probe, get.get("path"))
            port = ports().get(get["port"], get["port"])
            assert port == http_port(), "%s asks port %r" % (probe, get["port"])
            assert get.get("scheme", "HTTP") == "HTTP", get

    def model_is_a_version_directory():
        assert model.get("storageUri"), "no storageUri"
        path = arguments()["model_path"].rstrip("/")
        parent, version = os.path.split(path)
        assert parent == KSERVE_MODEL_DIR and version, \
            "--model_path=%s is not a version directory in %s" % (
                path, KSERVE_MODEL_DIR)
        assert "/" not in arguments()["model_name"], \
            "--model_name=%s is not a file name" % arguments()["model_name"]
        mounts = [m["mountPath"] for m in container.get("volumeMounts", [])]
        assert not [m for m in mounts if m.startswith(KSERVE_MODEL_DIR)], \
            "%s is KServe's to mount" % KSERVE_MODEL_DIR

    def metrics_scraped():
        annotations = runtime["metadata"].get("annotations", {})
        assert annotations.get("prometheus.kserve.io/port") == str(http_port()), \
            annotations
        path = deployment["spec"]["template"]["metadata"]["annotations"][
            "prometheus.io/path"]
        assert annotations.get("prometheus.kserve.io/path") == path, annotations
        scraping = service["metadata"].get("annotations", {}).get(
            "serving.kserve.io/enable-prometheus-scraping")
        assert scraping == "true", "scraping is %r" % scraping

    def drains_as_the_deployment():
        check_drains(predictor, container)
        pod = deployment["spec"]["template"]["spec"]
        assert predictor.get("terminationGracePeriodSeconds") == \
            pod.get("terminationGracePeriodSeconds"), \
            "grace periods %r and %r" % (
                predictor.get("terminationGracePeriodSeconds"),
                pod.get("terminationGracePeriodSeconds"))
        pauses = [pause_seconds(c["lifecycle"]["preStop"])
                  for c in (container, pod["containers"][0])]
        assert pauses[0] == pauses[1], "preStop pauses %r" % pauses

    def valid_against_the_schema():
        # The core Kubernetes parts, as the pod KServe makes of them.
        pod_fields = {k: v for k, v in predictor.items()
                      if k not in ("model", "minReplicas", "maxReplicas")}
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"name": service["metadata"]["name"]},
               "spec": dict(pod_fields, containers=[container],
                            volumes=runtime["spec"].get("volumes", []))}
        errors = schema_errors([pod])
        assert errors is None, errors

    return [
        ("KServe: the InferenceService uses the runtime, in a V2 protocol",
         runtime_fits_the_service),
        ("KServe: every argument is a daemon option, each given once",
         options_are_the_daemons),
        ("KServe: every variable is one the daemon reads; V2 on",
         variables_are_the_daemons),
        ("KServe: the gRPC port is --port, the REST port QUARVEL_HTTP_ADDRESS's",
         ports_match),
        ("KServe: the probes ask the REST port's /v2/health endpoints",
         probes_ask_the_rest_port),
        ("KServe: the model is a version directory under %s" % KSERVE_MODEL_DIR,
         model_is_a_version_directory),
        ("KServe: the metrics are scraped from the HTTP listener",
         metrics_scraped),
        ("KServe: the Deployment's preStop pause and grace period",
         drains_as_the_deployment),
        ("KServe: unprivileged, read-only root file system",
         lambda: check_unprivileged(predictor, container)),
        ("KServe: Guaranteed: requests equal limits, whole CPUs",
         lambda: check_guaranteed_whole_cpus(container)),
        ("KServe: the pod's Kubernetes fields are valid against the schema",
         valid_against_the_schema),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifests", required=True)
    parser.add_argument("--kserve")
    parser.add_argument("--daemon")
    parser.add_argument("--unit", default=SYSTEMD_UNIT)
    args = parser.parse_args()

    documents = load_documents(args.manifests)
    by_kind = {}
    for d in documents:
        by_kind.setdefault(d["kind"], []).append(d)
    default_port = daemon_default_port(args.daemon)

    def only(kind):
        found = by_kind.get(kind, [])
        assert len(found) == 1, "%d %s manifests" % (len(found), kind)
        return found[0]

    def pod_spec():
        return only("Deployment")["spec"]["template"]["spec"]

    def container():
        containers = pod_spec()["containers"]
        assert len(containers) == 1, "one daemon per pod"
        return containers[0]

    def arguments():
        """The container's --name=value arguments as a dict."""
        values = {}
        for arg in container().get("args", []):
            name, sep, value = arg.partition("=")
            assert arg.startswith("--") and sep, \
                "%r is not one --name=value argument" % arg
            values[name[2:]] = value
        return values

    def args_complete():
        values = arguments()
        for name in ("model_path", "model_name", "port", "device_id"):
            assert name in values, "--%s is missing" % name
        assert values["device_id"] == "0", "one device per pod: device 0"

    def ports_match():
        port = int(arguments()["port"])
        assert port == default_port, \
            "--port=%d but the daemon's default is %d" % (port, default_port)
        ports = {p.get("name"): p["containerPort"] for p in container()["ports"]}
        assert ports.get("grpc") == port, "container ports %r" % ports
        for probe in ("startupProbe", "readinessProbe", "livenessProbe"):
            spec = container().get(probe)
            if spec is None and probe == "startupProbe":
                continue
            assert spec and "grpc" in spec, "%s is not a gRPC probe" % probe
            assert spec["grpc"]["port"] == port, \
                "%s port %r" % (probe, spec["grpc"]["port"])

    def metrics_scraped():
        # The HTTP listener is where QUARVEL_HTTP_ADDRESS says; the
        # container port and the scrape annotations must say the same.
        env = {e["name"]: e.get("value") for e in container().get("env", [])}
        address = env.get("QUARVEL_HTTP_ADDRESS", "")
        match = re.fullmatch(r"(?:[0-9.]+|\[[0-9a-f:]+\]):(\d+)", address)
        assert match, "QUARVEL_HTTP_ADDRESS is %r" % address
        metrics_port = int(match.group(1))
        ports = {p.get("name"): p["containerPort"] for p in container()["ports"]}
        assert ports.get("metrics") == metrics_port, "container ports %r" % ports
        annotations = only("Deployment")["spec"]["template"]["metadata"].get(
            "annotations", {})
        assert annotations.get("prometheus.io/scrape") == "true", annotations
        assert annotations.get("prometheus.io/port") == str(metrics_port), annotations
        assert annotations.get("prometheus.io/path") == "/metrics", annotations

    def probe_services():
        readiness = container()["readinessProbe"]["grpc"]
        assert readiness.get("service") == SERVICE_NAME, \
            "readiness asks for %r" % readiness.get("service")
        liveness = container()["livenessProbe"]["grpc"]
        assert liveness.get("service", "") == "", \
            "liveness asks for %r, not the overall status" % liveness["service"]

    def drains():
        check_drains(pod_spec(), container())

    def model_from_read_only_volume():
        model_path = arguments()["model_path"]
        volumes = {v["name"]: v for v in pod_spec()["volumes"]}
        mounts = [m for m in container()["volumeMounts"]
                  if model_path == m["mountPath"]
                  or model_path.startswith(m["mountPath"].rstrip("/") + "/")]
        assert mounts, "no volume is mounted at %s" % model_path
        assert mounts[0].get("readOnly") is True, "the model mount is writable"
        assert mounts[0]["name"] in volumes, "the mount names no volume"

    def unprivileged():
        check_unprivileged(pod_spec(), container())

    def guaranteed_whole_cpus():
        check_guaranteed_whole_cpus(container())

    def process_settings_of_the_unit():
        # The daemon's allocator settings are compiled in; a variable for
        # the C library's allocator would do nothing, or for jemalloc's
        # override them, in one place and not the other.
        wanted = unit_process_settings(args.unit)
        env = {e["name"]: e.get("value") for e in container().get("env", [])}
        in_pod = {n: v for n, v in env.items() if PROCESS_SETTING.fullmatch(n)}
        assert in_pod == wanted, "the pod sets %r, the unit %r" % (in_pod, wanted)
        allocator = [n for n in wanted if not n.startswith("OMP_")]
        assert not allocator, "allocator variables %s" % allocator

    def valid_against_the_schema():
        errors = schema_errors(documents)
        assert errors is None, errors

    def service_reaches_pods():
        service = only("Service")["spec"]
        labels = only("Deployment")["spec"]["template"]["metadata"]["labels"]
        for key, value in service["selector"].items():
            assert labels.get(key) == value, "selector %s=%s matches no pod" % (
                key, value)
        assert len(service["ports"]) == 1
        port = service["ports"][0]
        assert port["port"] == default_port, "Service port %r" % port["port"]
        target = port.get("targetPort", port["port"])
        named = {p.get("name"): p["containerPort"] for p in container()["ports"]}
        assert named.get(target, target) == int(arguments()["port"]), \
            "targetPort %r is not the daemon's port" % target
        assert port.get("appProtocol") in ("grpc", "kubernetes.io/h2c"), \
            "appProtocol %r" % port.get("appProtocol")

    kserve = []
    if args.kserve:
        kserve = kserve_checks(args.kserve, args.daemon, only("Deployment"))
    return support.run_checks([
        ("the container runs one daemon with every argument", args_complete),
        ("container port and probes use the daemon's port", ports_match),
        ("the metrics port is the one the engine listens on, and scraped",
         metrics_scraped),
        ("readiness asks for %s, liveness for the server" % SERVICE_NAME,
         probe_services),
        ("preStop pause, then a longer grace period", drains),
        ("the model comes from a read-only volume",
         model_from_read_only_volume),
        ("unprivileged, read-only root file system", unprivileged),
        ("Guaranteed: requests equal limits, whole CPUs",
         guaranteed_whole_cpus),
        ("the Service reaches the pods' gRPC port", service_reaches_pods),
        ("the unit's OpenMP settings, and no allocator variable",
         process_settings_of_the_unit),
        ("every object is valid against the Kubernetes schema",
         valid_against_the_schema),
    ] + kserve)


if __name__ == "__main__":
    sys.exit(main())
