#!/usr/bin/python3
"""The Debian package, built from the build tree with cpack into a scratch
directory and unpacked there with dpkg -x (never installed on the machine):
the files are where the systemd unit and the docs say, the unit's ExecStart
names a binary the package has, the packaged daemon runs from the package's
own libraries and prints its usage, quarvel-sign-model runs, the control
file names its dependencies, the README names only what the package has,
every relative link in the shipped docs leads to a file (and heading) the
package has, and lintian finds nothing to report.

  package_test.py --build-dir DIR
"""

import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_support as support  # noqa: E402

DOC = "usr/share/doc/quarvel-serving"
EXPECTED_FILES = [
    "usr/bin/quarvel-serving",
    "usr/bin/quarvel-sign-model",
    "usr/lib/libquarvel_log.so.1",
    "usr/lib/libquarvel_inference.so.1",
    "usr/lib/systemd/system/quarvel-serving@.service",
    "usr/share/quarvel-serving/qv_service.proto",
    "usr/share/man/man1/quarvel-serving.1.gz",
    "usr/share/lintian/overrides/quarvel-serving",
    DOC + "/README.md",
    DOC + "/copyright",
    DOC + "/changelog.gz",
    DOC + "/operations.md",
    DOC + "/models.md",
    DOC + "/tools.md",
    DOC + "/performance.md",
    DOC + "/examples/quarvel-serving.conf",
    DOC + "/examples/quarvel-serving.env",
    DOC + "/examples/kubernetes/deployment.yaml",
    DOC + "/examples/kubernetes/service.yaml",
    DOC + "/examples/kubernetes/kserve/servingruntime.yaml",
    DOC + "/examples/kubernetes/kserve/inferenceservice.yaml",
]
# Installed by their own targets' rules, when the build has them.
TOOLS = ["quarvel-client", "quarvel-bench"]
USAGE_OPTIONS = ["--port", "--model_name", "--model_path", "--device_id"]


MARKDOWN_LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def heading_anchors(markdown):
    """The anchors a Markdown renderer gives the file's headings: lower case,
    punctuation dropped, spaces as hyphens, repeats numbered."""
    anchors = set()
    seen = {}
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        match = None if in_code else re.match(r"#{1,6}\s+(.*?)\s*#*$", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else "%s-%d" % (slug, count))
    return anchors


def broken_links(root, doc_dir):
    """Relative links of the .md files under doc_dir, as "file: link", whose
    file or heading the package lacks."""
    broken = []
    for directory, _, names in os.walk(os.path.join(root, doc_dir)):
        for name in sorted(n for n in names if n.endswith(".md")):
            path = os.path.join(directory, name)
            text = open(path, encoding="utf-8").read()
            for target in MARKDOWN_LINK.findall(text):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, mailto: and the like
                file_part, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(directory, file_part)) \
                    if file_part else path
                where = "%s: %s" % (os.path.relpath(path, root), target)
                if not os.path.isfile(linked):
                    broken.append(where)
                elif anchor and linked.endswith(".md") and anchor not in \
                        heading_anchors(open(linked, encoding="utf-8").read()):
                    broken.append(where + " (no such heading)")
    return broken


def cpack_of(build_dir):
    """The cpack beside the cmake that configured build_dir."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        match = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", f.read(), re.M)
    cpack = os.path.join(os.path.dirname(match.group(1)), "cpack")
    return cpack if os.path.exists(cpack) else support.need_tool("cpack",
                                                                 "cmake")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    dpkg_deb = support.need_tool("dpkg-deb", "dpkg")
    support.need_tool("dpkg-shlibdeps", "dpkg-dev")
    lintian = support.need_tool("lintian", "lintian")
    config = os.path.join(build, "CPackConfig.cmake")
    if not os.path.exists(config):
        print("FAIL no %s: cmake/Packaging.cmake is not included" % config)
        return 1

    work = tempfile.mkdtemp(prefix="quarvel-package-")
    try:
        # Into a directory of its own, so that nothing is left in the build
        # tree and parallel builds of the package do not meet.
        subprocess.run([cpack_of(build), "--config", config, "-B", work],
                       check=True, cwd=build, stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(work, "*.deb"))
        assert len(debs) == 1, "cpack made %s" % debs
        deb = debs[0]
        root = os.path.join(work, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        return run_package_checks(build, deb, root, dpkg_deb, lintian)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_package_checks(build, deb, root, dpkg_deb, lintian):
    def control(field):
        return subprocess.run([dpkg_deb, "-f", deb, field], check=True,
                              capture_output=True, text=True).stdout.strip()

    def files_in_place():
        missing = [f for f in EXPECTED_FILES
                   if not os.path.isfile(os.path.join(root, f))]
        assert not missing, "missing from the package: %s" % missing

    def tools_that_were_built():
        built = [t for t in TOOLS if os.path.exists(os.path.join(build, "bin", t))]
        missing = [t for t in built
                   if not os.access(os.path.join(root, "usr/bin", t), os.X_OK)]
        print("     tools in this build: %s" % (built or "none"))
        assert not missing, "built but not packaged: %s" % missing

    def unit_runs_the_packaged_binary():
        unit = os.path.join(root, "usr/lib/systemd/system/quarvel-serving@.service")
        match = re.search(r"^ExecStart=(\S+)", open(unit).read(), re.M)
        assert match, "the unit has no ExecStart"
        binary = os.path.join(root, match.group(1).lstrip("/"))
        assert os.access(binary, os.X_OK), \
            "ExecStart runs %s, which the package lacks" % match.group(1)

    def daemon_uses_packaged_libraries():
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        daemon = os.path.join(root, "usr/bin/quarvel-serving")
        packaged = os.path.realpath(os.path.join(root, "usr/lib")) + "/"
        # Linked: the logging library, which ldd resolves.
        ldd = subprocess.run(["ldd", daemon], capture_output=True, text=True,
                             env=env, check=True).stdout
        lines = [l for l in ldd.splitlines() if "libquarvel_log.so.1" in l]
        assert lines, "the daemon does not load libquarvel_log.so.1"
        resolved = lines[0].split("=>")[1].split("(")[0].strip()
        assert os.path.realpath(resolved).startswith(packaged), \
            "libquarvel_log.so.1 is not taken from the package: %s" % lines[0]
        # Loaded at start from the run path: the engine library.
        dynamic = subprocess.run(["readelf", "-d", daemon], capture_output=True,
                                 text=True, check=True).stdout
        match = re.search(r"\(RUNPATH\)\s+Library runpath: \[([^\]]*)\]",
                          dynamic)
        assert match, "the daemon has no run path"
        folders = [os.path.realpath(p.replace("$ORIGIN", os.path.dirname(daemon)))
                   for p in match.group(1).split(":")]
        engine = [f for f in folders
                  if os.path.isfile(os.path.join(f, "libquarvel_inference.so.1"))]
        assert engine and (engine[0] + "/").startswith(packaged), \
            "the run path %s does not lead to the packaged engine library" \
            % match.group(1)

    def usage_and_status():
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        result = subprocess.run([os.path.join(root, "usr/bin/quarvel-serving")],
                                capture_output=True, text=True, env=env,
                                timeout=support.START_GUARD_SECONDS)
        assert result.returncode == 0, "exit status %d" % result.returncode
        lines = result.stdout.splitlines()
        assert len(lines) == 5, "%d lines:\n%s" % (len(lines), result.stdout)
        assert lines[0] == "USAGE: quarvel-serving [options]", lines[0]
        names = [line.split()[0] for line in lines[1:]]
        assert names == USAGE_OPTIONS, "options %s" % names

    def control_fields():
        assert control("Package") == "quarvel-serving"
        depends = control("Depends")
        print("     Depends: %s" % depends)
        names = [d.strip().split()[0] for d in depends.split(",") if d.strip()]
        for needed in ("libc6", "libstdc++6"):
            assert needed in names, "Depends lacks %s" % needed
        assert any(n.startswith("libgrpc++") for n in names), \
            "Depends names no gRPC library"

    def tools_have_manual_pages():
        for tool in os.listdir(os.path.join(root, "usr/bin")):
            page = os.path.join(root, "usr/share/man/man1", tool + ".1.gz")
            assert os.path.isfile(page), "%s has no manual page" % tool
        # The daemon's page lists every option its usage text names.
        with gzip.open(os.path.join(root, "usr/share/man/man1",
                                    "quarvel-serving.1.gz"), "rt") as f:
            page = f.read().replace("\\-", "-")
        for option in USAGE_OPTIONS:
            assert option in page, "the daemon's page lacks %s" % option

    def sign_model_runs():
        # Its usage names the installed program, as its manual page does.
        result = subprocess.run([os.path.join(root, "usr/bin/quarvel-sign-model"),
                                 "--help"], capture_output=True, text=True,
                                timeout=support.START_GUARD_SECONDS)
        assert result.returncode == 0, "exit status %d: %s" % (
            result.returncode, result.stderr)
        assert result.stdout.startswith("usage: quarvel-sign-model "), \
            result.stdout[:200]

    def doc_links_resolve():
        broken = broken_links(root, DOC)
        assert not broken, "links to what the package lacks:\n  " + \
            "\n  ".join(broken)

    def changelog_is_this_version():
        with gzip.open(os.path.join(root, DOC, "changelog.gz"), "rt") as f:
            top = f.readline()
        match = re.match(r"quarvel-serving \(([^)]+)\)", top)
        assert match, "the changelog starts with %r" % top
        assert match.group(1) == control("Version"), \
            "the changelog's latest entry is %s, the package %s" % (
                match.group(1), control("Version"))

    def readme_names_packaged_files():
        readme = open(os.path.join(root, DOC, "README.md")).read()
        paths = set(re.findall(r"`(/usr/[^`\s]+)`", readme))
        paths |= {os.path.join("/", DOC, name)
                  for name in re.findall(r"`([\w.-]+\.md)`", readme)}
        assert paths, "the README names no installed path"
        missing = sorted(p for p in paths
                         if not os.path.exists(os.path.join(root, p[1:])))
        assert not missing, "the README names what the package lacks: %s" % (
            missing)

    def lintian_is_clean():
        result = subprocess.run([lintian, "--tag-display-limit", "0", deb],
                                capture_output=True, text=True)
        tags = [l for l in result.stdout.splitlines()
                if re.match(r"[EW]: ", l)]
        assert result.returncode == 0 and not tags, \
            "lintian (status %d):\n%s%s" % (result.returncode, result.stdout,
                                            result.stderr)

    return support.run_checks([
        ("the files are in place", files_in_place),
        ("the tools of this build are packaged", tools_that_were_built),
        ("the unit's ExecStart is in the package",
         unit_runs_the_packaged_binary),
        ("the daemon runs on the package's libraries",
         daemon_uses_packaged_libraries),
        ("the packaged daemon prints its usage and exits 0", usage_and_status),
        ("quarvel-sign-model prints its usage", sign_model_runs),
        ("Package and Depends fields", control_fields),
        ("every program has a manual page", tools_have_manual_pages),
        ("the changelog's latest entry is the package's version",
         changelog_is_this_version),
        ("the README names only what the package has",
         readme_names_packaged_files),
        ("every relative link in the shipped docs resolves",
         doc_links_resolve),
        ("lintian reports no error and no warning", lintian_is_clean),
    ])


if __name__ == "__main__":
    sys.exit(main())
