"""What `cmake --install` and `cpack -G DEB` ship: the install tree, the
Debian package, the systemd unit and the manual pages.

The module configures and builds a project tree of its own once, installs
it into temporary prefixes and packages it; nothing is installed into the
running system. The package is installed, upgraded and purged with dpkg
inside a temporary root.
"""

import gzip
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

import conftest
import systemd_container
from conftest import have_ipv6
from signal_helpers import wait_until_catching

REPO = Path(__file__).resolve().parents[2]
UNIT_SOURCE = REPO / "packaging" / "vantrel.service"
SOCKET_EXAMPLE = REPO / "packaging" / "vantrel.socket"
LICENSE = REPO / "LICENSE"
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
EXAMPLE_CONF = REPO / "vantrel.conf"
JOBS = str(min(8, os.cpu_count() or 1))

# Relative to the install prefix, with each file's mode.
INSTALL_TREE = {
    "bin/vantrel": 0o755,
    "etc/vantrel/vantrel.conf": 0o644,
    "share/man/man1/vantrel.1.gz": 0o644,
    "share/man/man5/vantrel.conf.5.gz": 0o644,
    "lib/systemd/system/vantrel.service": 0o644,
    "share/doc/vantrel/copyright": 0o644,
    "share/doc/vantrel/changelog.gz": 0o644,
    "share/doc/vantrel/examples/vantrel.socket": 0o644,
}
# Relative to the root of a system install (prefix /usr) and of the package.
SYSTEM_TREE = {
    "usr/bin/vantrel": 0o755,
    "etc/vantrel/vantrel.conf": 0o644,
    "usr/share/man/man1/vantrel.1.gz": 0o644,
    "usr/share/man/man5/vantrel.conf.5.gz": 0o644,
    # Where Debian 12's own packages put their units, so that dpkg -S finds
    # the path systemctl status shows.
    "lib/systemd/system/vantrel.service": 0o644,
    "usr/share/doc/vantrel/copyright": 0o644,
    "usr/share/doc/vantrel/changelog.gz": 0o644,
    "usr/share/doc/vantrel/examples/vantrel.socket": 0o644,
}
MAN_PAGES = [("vantrel.1", "1"), ("vantrel.conf.5", "5")]

USAGE = ("Usage of {}:\n"
         "  -c string\n"
         "    \t指定配置文件 (default \"vantrel.conf\")\n"
         "  -d\t守护进程模式\n")


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*vantrel\s+VERSION\s+([0-9][0-9.]*)", text).group(1)


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")


def need_root():
    if os.geteuid() != 0:
        pytest.skip("needs root")


def run(cmd, timeout=120, ok=True, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    p = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=timeout,
                       **kwargs)
    if ok:
        assert p.returncode == 0, f"{cmd} gave {p.returncode}\n{p.stdout}\n{p.stderr}"
    return p


def files_under(root):
    """Every non-directory under root, relative, with its permission bits."""
    return {str(p.relative_to(root)): stat.S_IMODE(p.lstat().st_mode)
            for p in Path(root).rglob("*") if not p.is_dir()}


def unit_for(bin_path, conf_path):
    """The shipped unit as an installation under another prefix must read."""
    text = UNIT_SOURCE.read_text()
    return (text.replace("/usr/bin/vantrel", str(bin_path))
            .replace("/etc/vantrel/vantrel.conf", str(conf_path)))


def unit_settings(text):
    """(section, key) -> the list of values, in order; keys may repeat."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


# --- fixtures: one build, installs and packages of it -----------------------


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    need("cmake", "ninja")
    d = tmp_path_factory.mktemp("build")
    run(["cmake", "-S", REPO, "-B", d, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DVANTREL_BUILD_TESTS=OFF", "-DVANTREL_BUILD_BENCH=OFF", "-DVANTREL_BUILD_FUZZ=OFF"])
    run(["cmake", "--build", d, "-j", JOBS], timeout=900)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def prefix(build, tmp_path_factory):
    """An install into a prefix of its own, as a user would do by hand."""
    p = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", build, "--prefix", p])
    return p


@pytest.fixture(scope="module")
def system_root(build, tmp_path_factory):
    """A system install (prefix /usr) staged below DESTDIR."""
    root = tmp_path_factory.mktemp("destdir")
    run(["cmake", "--install", build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=str(root)))
    return root


def make_package(build, out, *cpack_args):
    need("cpack", "dpkg-deb", "dpkg-shlibdeps")
    run(["cpack", "-G", "DEB", "-B", out, *cpack_args], cwd=build, timeout=300)
    debs = sorted(Path(out).glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def deb(build, tmp_path_factory):
    return make_package(build, tmp_path_factory.mktemp("deb"))


@pytest.fixture(scope="module")
def next_deb(build, tmp_path_factory):
    """The same tree packaged as a later version, to upgrade to."""
    return make_package(build, tmp_path_factory.mktemp("deb-next"),
                        "-D", f"CPACK_PACKAGE_VERSION={project_version()}+1")


# --- the install tree -------------------------------------------------------


def test_install_tree_holds_the_shipped_files_and_nothing_else(prefix):
    assert files_under(prefix) == INSTALL_TREE


def test_system_install_puts_the_configuration_into_etc(system_root):
    assert files_under(system_root) == SYSTEM_TREE
    assert (system_root / "lib/systemd/system/vantrel.service").read_bytes() == \
        UNIT_SOURCE.read_bytes()


def test_installed_binary_prints_its_usage(prefix):
    binary = prefix / "bin" / "vantrel"
    p = run([binary, "-h"])
    assert (p.stdout, p.stderr) == ("", USAGE.format(binary))


def test_installed_configuration_is_the_example(prefix):
    assert (prefix / "etc/vantrel/vantrel.conf").read_bytes() == EXAMPLE_CONF.read_bytes()


def test_installing_again_keeps_an_edited_configuration(build, tmp_path):
    run(["cmake", "--install", build, "--prefix", tmp_path])
    conf = tmp_path / "etc/vantrel/vantrel.conf"
    edited = conf.read_text() + "    LT = 127.0.0.1:9 -> 127.0.0.1:7;\n"
    conf.write_text(edited)
    run(["cmake", "--install", build, "--prefix", tmp_path])
    assert conf.read_text() == edited
    assert files_under(tmp_path) == INSTALL_TREE


def test_installed_unit_starts_this_installation(prefix):
    installed = (prefix / "lib/systemd/system/vantrel.service").read_text()
    assert installed == unit_for(prefix / "bin/vantrel", prefix / "etc/vantrel/vantrel.conf")


def example_entries():
    """(kind, local, target) of each entry of the example configuration."""
    return re.findall(r"^\s*(LT|LU)\s*=\s*(\S+)\s*->\s*(\S+?);?\s*$",
                      EXAMPLE_CONF.read_text(), re.MULTILINE)


def test_socket_example_names_the_addresses_of_the_example_configuration():
    """Copied as shipped beside the example configuration, every socket is
    taken by an entry and every entry is handed its socket: a socket that
    differs (a bare port against an entry on 127.0.0.1) holds the entry's
    port, and the entry fails with "address already in use"."""
    settings = unit_settings(SOCKET_EXAMPLE.read_text())
    sockets = {("LT", a) for a in settings.get(("Socket", "ListenStream"), [])}
    sockets |= {("LU", a) for a in settings.get(("Socket", "ListenDatagram"), [])}
    # A bare port is the unspecified IPv6 address, serving IPv4 too.
    sockets = {(kind, f"[::]:{a}" if a.isdigit() else a) for kind, a in sockets}
    entries = {(kind, "[::]:" + local.rsplit(":", 1)[1] if local.startswith("0.0.0.0:") else local)
               for kind, local, _ in example_entries()}
    assert sockets == entries


def test_installed_binary_starts_every_entry_of_the_example(prefix, tmp_path, monkeypatch):
    """The example configuration is accepted as shipped, and each of its
    entries starts, inside a network namespace of the test's own (its
    ports are fixed ones)."""
    need_root()
    need("unshare", "ip")
    if not have_ipv6():
        pytest.skip("the example listens on [::1]")
    entries = example_entries()
    assert {key for key, _, _ in entries} == {"LT", "LU"}

    monkeypatch.setattr(conftest, "BIN", shutil.which("unshare"))
    v = conftest.Vantrel(["--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          str(prefix / "bin/vantrel"), "-c",
                          str(prefix / "etc/vantrel/vantrel.conf")], cwd=tmp_path)
    try:
        # The forwarders start side by side, in no set order.
        start = {"LT": "代理服务启动", "LU": "UDP 代理启动"}
        expected = {f"{start[key]}: {local} -> {target}\n" for key, local, target in entries}
        seen = set()
        while seen != expected:
            seen.add(v.wait_line(lambda line: line in expected - seen))
        wait_until_catching(v.proc)
        v.signal(signal.SIGTERM)
        assert v.wait() == 0
    finally:
        v.stop()
    assert v.err_lines == []
    assert not [line for line in v.out_lines if "失败" in line]
    assert v.out_lines[-1] == "所有代理已安全退出\n"


# --- the systemd unit -------------------------------------------------------

UNIT_REQUIREMENTS = [
    ("Service", "ExecStart", "/usr/bin/vantrel -c /etc/vantrel/vantrel.conf"),
    # Started means ready: the process tells systemd itself, and only the
    # process systemd started may.
    ("Service", "Type", "notify"),
    ("Service", "NotifyAccess", "main"),
    ("Service", "Restart", "on-failure"),
    # A SIGHUP ends the process, which systemd counts as a clean exit.
    ("Service", "RestartForceExitStatus", "SIGHUP"),
    ("Service", "KillSignal", "SIGTERM"),
    ("Service", "DynamicUser", "yes"),
    ("Service", "AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
    ("Service", "CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"),
    ("Service", "NoNewPrivileges", "yes"),
    ("Service", "ProtectSystem", "strict"),
    ("Service", "ProtectHome", "yes"),
    ("Service", "PrivateTmp", "yes"),
    ("Service", "RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
    ("Service", "LimitNOFILE", "1048576"),
    ("Install", "WantedBy", "multi-user.target"),
]


@pytest.mark.parametrize("section,key,value", UNIT_REQUIREMENTS,
                         ids=[key for _, key, _ in UNIT_REQUIREMENTS])
def test_unit_setting(section, key, value):
    values = unit_settings(UNIT_SOURCE.read_text()).get((section, key))
    assert values is not None and len(values) == 1, values
    if key in ("RestrictAddressFamilies", "AmbientCapabilities", "CapabilityBoundingSet"):
        assert set(values[0].split()) == set(value.split())
    else:
        assert values[0] == value


def test_unit_runs_the_process_in_the_foreground():
    """The process systemd starts must be the one that says READY=1: the
    first process of -d ends before it could, and the unit would fail."""
    settings = unit_settings(UNIT_SOURCE.read_text())
    assert "-d" not in re.split(r"[\s=]+", settings[("Service", "ExecStart")][0])


def test_installed_unit_passes_systemd_analyze_verify(prefix):
    """Also checks that the binary of ExecStart exists and that the manual
    pages of Documentation= are found among the installed ones."""
    need("systemd-analyze")
    unit = prefix / "lib/systemd/system/vantrel.service"
    args = [] if shutil.which("man") else ["--man=no"]
    p = run(["systemd-analyze", "verify", *args, unit], ok=False,
            env=dict(os.environ, MANPATH=str(prefix / "share/man")))
    assert (p.returncode, p.stdout + p.stderr) == (0, "")


def test_unit_exposure_stays_low():
    """systemd's own score of the hardening: 0 is fully locked down, 10
    unprotected; a network forwarder with the settings above scores below 2."""
    need("systemd-analyze")
    if "--offline" not in run(["systemd-analyze", "--help"]).stdout:
        pytest.skip("systemd-analyze has no offline security review")
    p = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", UNIT_SOURCE],
            ok=False)
    assert p.returncode == 0, p.stdout + p.stderr


# --- the manual pages -------------------------------------------------------


def installed_page(prefix, name, section):
    return gzip.decompress((prefix / f"share/man/man{section}/{name}.gz").read_bytes()).decode()


def render(page_text):
    """The page as man shows it in a UTF-8 terminal, white space collapsed."""
    p = run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=1000n", "-rHY=0"], input=page_text)
    return re.sub(r"\s+", " ", p.stdout)


def template_pattern(template):
    """A console text with %s, %v and %q standing for any one word."""
    parts = re.split(r"%[svq]", template)
    return re.compile(r"\S+".join(re.escape(part) for part in parts))


@pytest.mark.parametrize("name,section", MAN_PAGES)
def test_manual_page_renders_without_warnings(prefix, name, section):
    need("groff")
    p = run(["groff", "-ww", "-man", "-Tutf8", "-z"], input=installed_page(prefix, name, section))
    assert (p.stdout, p.stderr) == ("", "")


@pytest.mark.parametrize("name,section", MAN_PAGES)
def test_manual_page_on_the_default_device_lacks_only_cjk_glyphs(prefix, name, section):
    """The PostScript device has no glyphs for the Chinese console texts;
    that must be all it has to say about the page."""
    need("groff")
    p = run(["groff", "-ww", "-man", "-z"], input=installed_page(prefix, name, section))
    assert p.stdout == ""
    for line in p.stderr.splitlines():
        m = re.search(r"warning: can't find special character 'u([0-9A-F]{4,5})'$", line)
        assert m and int(m.group(1), 16) >= 0x2E80, line


@pytest.mark.parametrize("name,section", MAN_PAGES)
def test_man_reads_the_installed_page_without_warnings(prefix, name, section):
    need("man", "groff")
    page = prefix / f"share/man/man{section}/{name}.gz"
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="80")
    p = run(["man", "--warnings=w", "-l", page], env=env)
    assert p.stderr == ""
    assert name.split(".")[0].upper() in p.stdout


@pytest.mark.parametrize("name,section", MAN_PAGES)
def test_manual_page_shows_the_project_version(prefix, name, section):
    text = installed_page(prefix, name, section)
    title = next(line for line in text.splitlines() if line.startswith(".TH "))
    assert f'"vantrel {project_version()}"' in title
    assert "@" not in text


CONSOLE_TEXTS = [
    "代理服务启动: %s -> %s",
    "监听 %s 失败: %v",
    "接受连接失败: %v",
    "连接 %s -> %s",
    "连接 %s 结束",
    "无法连接到 %s: %v",
    "数据转发 %s -> %s 失败: %v",
    "数据转发 %s <- %s 失败: %v",
    "监听器 %s 已关闭",
    "UDP 代理启动: %s -> %s",
    "解析本地 UDP 地址 %s 失败: %v",
    "监听 UDP %s 失败: %v",
    "解析目标 UDP 地址 %s 失败: %v",
    "UDP 读取数据失败: %v",
    "连接 UDP 目标 %s 失败: %v",
    "UDP 数据转发失败 %s -> %s: %v",
    "UDP 读取目标服务器响应失败: %v",
    "UDP 发送响应失败: %v",
    "UDP 转发回环，丢弃来自 %s 的数据报",
    "收到终止信号，准备关闭代理服务器...",
    "关闭 TCP 监听器 %s 失败: %v",
    "收到退出信号，正在关闭 UDP 代理...",
    "UDP 代理已关闭",
    "所有代理已安全退出",
    "新实例已启动，当前进程将退出",
    "无法启动新实例: %v",
    "读取配置错误: %v",
    "flag provided but not defined: -%s",
    "bad flag syntax: %s",
    "flag needs an argument: -c",
    "invalid boolean value %q for -d: parse error",
    "Usage of %s:",
    "指定配置文件 (default \"vantrel.conf\")",
    "守护进程模式",
]

CONFIG_FAILURES = [
    "读取配置错误: %v",
    "open %s: %s",
    "read %s: %s",
    "LT 配置格式错误: %s",
    "LU 配置格式错误: %s",
    "本地地址格式错误: %s",
    "目标地址格式错误: %s",
]


@pytest.mark.parametrize("template", CONSOLE_TEXTS)
def test_vantrel_1_documents_console_text(prefix, template):
    need("groff")
    assert template_pattern(template).search(render(installed_page(prefix, "vantrel.1", "1")))


@pytest.mark.parametrize("template", CONFIG_FAILURES)
def test_vantrel_conf_5_documents_configuration_failure(prefix, template):
    need("groff")
    page = render(installed_page(prefix, "vantrel.conf.5", "5"))
    assert template_pattern(template).search(page)


def test_vantrel_conf_5_documents_the_too_long_line_as_the_binary_words_it(prefix, tmp_path):
    need("groff")
    conf = tmp_path / "long.conf"
    conf.write_bytes(b"#" * 65536 + b"\n")
    p = run([prefix / "bin/vantrel", "-c", conf], ok=False)
    assert p.returncode == 1
    assert p.stderr.startswith("读取配置错误: ") and p.stderr.endswith("\n")
    description = p.stderr[len("读取配置错误: "):-1]
    assert description in render(installed_page(prefix, "vantrel.conf.5", "5"))


# --- the Debian package -----------------------------------------------------


def package_listing(deb):
    """path -> (mode text, owner) for every entry of the data archive."""
    entries = {}
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.split(" -> ")[0]] = (mode, owner)
    return entries


def control_fields(deb):
    fields, key = {}, None
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(": ")
            fields[key] = value
    return fields


def test_package_holds_the_shipped_files_owned_by_root(deb):
    entries = package_listing(deb)
    files = {path[2:]: mode for path, (mode, _) in entries.items() if not mode.startswith("d")}
    assert files == {path: stat.filemode(stat.S_IFREG | mode) for path, mode in SYSTEM_TREE.items()}
    assert {owner for _, owner in entries.values()} == {"root/root"}
    dirs = {mode for mode, _ in entries.values() if mode.startswith("d")}
    assert dirs == {"drwxr-xr-x"}


def test_package_control_names_version_and_architecture(deb):
    fields = control_fields(deb)
    assert fields["Package"] == "vantrel"
    assert fields["Version"] == project_version()
    assert fields["Architecture"] == run(["dpkg", "--print-architecture"]).stdout.strip()
    assert fields["Maintainer"]
    assert deb.name == f"vantrel_{project_version()}_{fields['Architecture']}.deb"


DPKG_RELATIONS = {">=": "ge", ">>": "gt", "=": "eq", "<=": "le", "<<": "lt"}


def needed_packages(binary):
    """The packages of this machine that hold the libraries the binary is
    linked against directly."""
    dynamic = run(["readelf", "-d", binary]).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    paths = {}
    for line in run(["ldd", binary]).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m and m.group(1) in needed:
            paths[m.group(1)] = m.group(2)
    assert set(paths) == needed, (needed, paths)
    packages = set()
    for path in paths.values():
        # Merged /usr: dpkg may know the file under either name.
        alias = path[4:] if path.startswith("/usr/") else "/usr" + path
        for candidate in (path, alias, os.path.realpath(path)):
            p = run(["dpkg-query", "-S", candidate], ok=False)
            if p.returncode == 0:
                packages.add(p.stdout.split(":")[0].split(",")[0].strip())
                break
        else:
            pytest.fail(f"no package holds {path}")
    return packages


def test_package_depends_on_exactly_what_the_binary_links(deb, build):
    need("readelf", "ldd", "dpkg-query")
    depends = [clause.strip() for clause in control_fields(deb)["Depends"].split(",")]
    names = {re.match(r"[a-z0-9.+-]+", clause).group(0) for clause in depends}
    assert names == needed_packages(build / "src" / "vantrel")
    # Each version bound is one this machine, where the binary was built,
    # satisfies.
    for clause in depends:
        m = re.fullmatch(r"([a-z0-9.+-]+)(?: \((>=|>>|=|<=|<<) ([^)]+)\))?", clause)
        assert m, clause
        name, relation, version = m.groups()
        if relation:
            have = run(["dpkg-query", "-W", "-f", "${Version}", name]).stdout
            p = run(["dpkg", "--compare-versions", have, DPKG_RELATIONS[relation], version],
                    ok=False)
            assert p.returncode == 0, f"{name} {have} does not satisfy {clause}"


def test_package_marks_the_configuration_as_a_conffile(deb, tmp_path):
    run(["dpkg-deb", "-e", deb, tmp_path / "control"])
    control = tmp_path / "control"
    assert (control / "conffiles").read_text().split() == ["/etc/vantrel/vantrel.conf"]
    assert set(os.listdir(control)) == {"control", "md5sums", "conffiles",
                                        "postinst", "prerm", "postrm"}
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert stat.S_IMODE(path.stat().st_mode) == 0o755
        assert path.read_text().startswith("#!/bin/sh\n")
        run(["sh", "-n", path])


def test_package_payload_is_what_the_tree_installs(deb, build, tmp_path):
    root = tmp_path / "x"
    run(["dpkg-deb", "-x", deb, root])
    assert (root / "lib/systemd/system/vantrel.service").read_bytes() == \
        UNIT_SOURCE.read_bytes()
    assert (root / "etc/vantrel/vantrel.conf").read_bytes() == EXAMPLE_CONF.read_bytes()
    for name, section in MAN_PAGES:
        page = root / f"usr/share/man/man{section}/{name}.gz"
        assert gzip.decompress(page.read_bytes()) == (build / "man" / name).read_bytes()
    assert (root / "usr/share/doc/vantrel/examples/vantrel.socket").read_bytes() == \
        SOCKET_EXAMPLE.read_bytes()
    binary = root / "usr/bin/vantrel"
    assert run([binary, "-h"]).stderr == USAGE.format(binary)
    # Shipped stripped: no debugging sections.
    assert ".debug_info" not in run(["readelf", "-S", "-W", binary]).stdout


def hardening_of(binary):
    """What readelf shows of Debian's hardening in a binary."""
    dynamic = run(["readelf", "-d", "-W", binary]).stdout
    segments = run(["readelf", "-l", "-W", binary]).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", binary]).stdout
    return {
        "pie": re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic) is not None,
        "relro": "GNU_RELRO" in segments,
        "bindnow": re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) is not None
        and re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic) is not None,
        "fortify": re.search(r"\b__\w+_chk\b", symbols) is not None,
        "stack-protector": "__stack_chk_fail" in symbols,
    }


def test_lintian_finds_no_error_or_warning(deb):
    need("lintian")
    # As root it asks to be let; it unpacks into a directory of its own.
    args = ["--allow-root"] if os.geteuid() == 0 else []
    p = run(["lintian", *args, deb], ok=False, timeout=300)
    found = [line for line in p.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert found == [], p.stdout + p.stderr


def test_package_binary_has_debians_hardening(deb, tmp_path):
    """PIE, read-only relocations bound at start, fortified libc calls and
    the stack protector, as lintian asks of a package binary."""
    need("readelf")
    root = tmp_path / "x"
    run(["dpkg-deb", "-x", deb, root])
    assert hardening_of(root / "usr/bin/vantrel") == dict.fromkeys(
        ("pie", "relro", "bindnow", "fortify", "stack-protector"), True)


def test_installed_binary_has_debians_hardening(prefix):
    need("readelf")
    assert all(hardening_of(prefix / "bin/vantrel").values())


def test_socket_example_passes_systemd_analyze_verify(prefix):
    """The example names the service it hands its sockets to; checked as it
    would stand beside the installed unit."""
    need("systemd-analyze")
    units = prefix / "lib/systemd/system"
    example = units / "vantrel.socket"
    shutil.copy(prefix / "share/doc/vantrel/examples/vantrel.socket", example)
    try:
        args = [] if shutil.which("man") else ["--man=no"]
        p = run(["systemd-analyze", "verify", *args, example], ok=False,
                env=dict(os.environ, MANPATH=str(prefix / "share/man")))
        assert (p.returncode, p.stdout + p.stderr) == (0, "")
    finally:
        example.unlink()


def control_paragraphs(text):
    """The paragraphs of a deb822 file (the copyright format's syntax):
    each a dict from field to value, continuation lines joined by newlines
    with their leading blank removed and a lone "." read as an empty line."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, key = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t"):
                assert key is not None, block
                rest = line[1:]
                fields[key] += "\n" + ("" if rest == "." else rest)
            else:
                key, sep, value = line.partition(":")
                assert sep and key and " " not in key, line
                assert key not in fields, f"{key} twice"
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def test_package_copyright_is_machine_readable_and_holds_the_license(deb, tmp_path):
    root = tmp_path / "x"
    run(["dpkg-deb", "-x", deb, root])
    header, *rest = control_paragraphs(
        (root / "usr/share/doc/vantrel/copyright").read_text(encoding="utf-8"))
    assert header["Format"] == COPYRIGHT_FORMAT
    assert header["Upstream-Name"] == "vantrel"
    files = [p for p in rest if "Files" in p]
    licenses = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
    # One paragraph for every file, under a license whose text is given.
    assert [p["Files"] for p in files] == ["*"]
    short_name = files[0]["License"]
    assert short_name == "Expat" and short_name in licenses
    # The same holder, year and text as LICENSE.
    notice, body = re.fullmatch(r"MIT License\n+Copyright \(c\) ([^\n]+)\n+(.*)",
                                LICENSE.read_text(encoding="utf-8"), re.DOTALL).groups()
    assert files[0]["Copyright"] == notice
    assert licenses[short_name] == short_name + "\n" + body.strip("\n")


def test_package_changelog_names_this_version(deb, tmp_path):
    """Debian's changelog format, its latest entry the package's version:
    a new version needs its entry. Compressed without a name or a time, so
    that two builds give the same bytes."""
    need("dpkg-parsechangelog")
    root = tmp_path / "x"
    run(["dpkg-deb", "-x", deb, root])
    packed = (root / "usr/share/doc/vantrel/changelog.gz").read_bytes()
    flags, mtime = packed[3], int.from_bytes(packed[4:8], "little")
    assert (flags & 0x08, mtime) == (0, 0)
    changelog = tmp_path / "changelog"
    changelog.write_bytes(gzip.decompress(packed))
    fields = control_paragraphs(run(["dpkg-parsechangelog", "-l", changelog]).stdout)[0]
    assert (fields["Source"], fields["Version"]) == ("vantrel", project_version())
    assert fields["Maintainer"] == control_fields(deb)["Maintainer"]


class DpkgRoot:
    """dpkg working on a database and a file system below a directory of
    the test's own. Maintainer scripts run on the host with DPKG_ROOT set,
    which makes them leave the running system alone; the host's packages
    are not in that database, hence --force-depends."""

    def __init__(self, root):
        self.root = root
        self.admin = root / "var/lib/dpkg"
        for d in ("info", "updates"):
            (self.admin / d).mkdir(parents=True)
        for f in ("status", "available"):
            (self.admin / f).touch()
        (root / "var/log").mkdir(parents=True)

    def dpkg(self, *args):
        return run(["dpkg", f"--root={self.root}", f"--log={self.root}/var/log/dpkg.log",
                    "--force-script-chrootless", "--force-depends", *args], timeout=120)

    def status(self):
        p = run(["dpkg-query", f"--admindir={self.admin}", "-W",
                 "-f", "${Status}|${Version}|${Conffiles}", "vantrel"], ok=False)
        return p.stdout if p.returncode == 0 else None


def test_package_installs_keeps_an_edited_configuration_and_purges(deb, next_deb, tmp_path):
    need_root()
    need("dpkg", "dpkg-query")
    target = DpkgRoot(tmp_path / "root")
    conf = target.root / "etc/vantrel/vantrel.conf"

    target.dpkg("-i", deb)
    status, version, conffiles = target.status().split("|")
    assert (status, version) == ("install ok installed", project_version())
    assert conffiles.split()[0] == "/etc/vantrel/vantrel.conf"
    for path, mode in SYSTEM_TREE.items():
        assert stat.S_IMODE((target.root / path).stat().st_mode) == mode, path
    binary = target.root / "usr/bin/vantrel"
    assert run([binary, "-h"]).stderr == USAGE.format(binary)

    # The operator's edit survives an upgrade without a question asked
    # (stdin is the null device: a prompt would fail the upgrade).
    edited = conf.read_text() + "    LT = 127.0.0.1:9 -> 127.0.0.1:7;\n"
    conf.write_text(edited)
    target.dpkg("-i", next_deb)
    assert target.status().split("|")[:2] == ["install ok installed", f"{project_version()}+1"]
    assert conf.read_text() == edited
    assert sorted(p.name for p in conf.parent.iterdir()) == ["vantrel.conf"]

    # Removing keeps the configuration; purging takes it too.
    target.dpkg("-r", "vantrel")
    assert target.status().split("|")[0] == "deinstall ok config-files"
    assert conf.read_text() == edited
    left = {p for p in SYSTEM_TREE if (target.root / p).exists()}
    assert left == {"etc/vantrel/vantrel.conf"}

    target.dpkg("-P", "vantrel")
    assert target.status() is None
    assert not (target.root / "etc/vantrel").exists()
    assert not (target.root / "usr").exists() or files_under(target.root / "usr") == {}


# --- under a real systemd ---------------------------------------------------


# A process blocked in its waits spends next to nothing over this span; one
# whose receive threads spin takes about 100 ticks a second on each core.
IDLE_SECONDS, IDLE_TICKS = 2.0, 20

# The example configuration with its targets pointed at the backends of
# restart_client.py: its local addresses are those of the example socket
# unit, as an operator who keeps both as shipped has them.
RESTART_TARGETS = {"127.0.0.1:8000": "127.0.0.1:9000", "localhost:8000": "127.0.0.1:9000",
                   "127.0.0.1:53": "127.0.0.1:9001"}


def restart_config():
    entries = example_entries()
    assert {target for _, _, target in entries} == set(RESTART_TARGETS)
    body = "".join(f"    {kind} = {local} -> {RESTART_TARGETS[target]};\n"
                   for kind, local, target in entries)
    return "global {\n" + body + "}\n", len(entries)


def wait_in(container, cmd, ready, timeout=60):
    """The output of a command inside, polled until ready(output) holds or
    the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        out = container.run(cmd, ok=False).stdout
        if ready(out) or time.monotonic() > deadline:
            return out
        time.sleep(0.2)


def cpu_ticks_in(container, pid):
    """utime + stime of a process inside, in clock ticks."""
    fields = container.run(["cat", f"/proc/{pid}/stat"]).stdout.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def test_restart_under_the_example_socket_unit_refuses_no_connection(deb, tmp_path):
    """The package in a container booted by systemd: with the example
    socket unit as shipped beside the example configuration, restarts of
    the service while clients connect and send in a loop refuse no
    connection: connections wait in the backlog and datagrams in the socket
    buffer until the new process serves them, every new process answers
    UDP on the socket the last one left, a SIGHUP restarts it too, and the
    README's undo gives the ports back to the service. A connection the old
    process was relaying as it exited may be cut, and a datagram whose
    reply it had yet to send may go unanswered, as at every exit."""
    if not systemd_container.available():
        pytest.skip("needs root, systemd-nspawn and nsenter")
    config, count = restart_config()
    started = f"StatusText={count} 个代理已启动\n"
    container = systemd_container.Container(tmp_path)
    try:
        container.run(["dpkg", "-i", container.put(deb, deb.name)])
        container.run(["sh", "-c", "cat > /etc/vantrel/vantrel.conf"], input=config)
        container.run(["cp", "/usr/share/doc/vantrel/examples/vantrel.socket",
                       "/etc/systemd/system/"])
        container.run(["systemctl", "daemon-reload"])
        container.run(["systemctl", "start", "vantrel.socket", "vantrel.service"])
        status = container.run(["systemctl", "show", "-p", "StatusText", "vantrel"]).stdout
        assert status == started
        client = container.put(Path(__file__).with_name("restart_client.py"), "restart_client.py")
        tally = json.loads(container.run(["python3", client, "3"], timeout=180).stdout)
        assert len(set(tally.pop("pids"))) == 3, "every restart started a new process"
        assert tally["tcp_refused"] == 0, tally
        assert tally["tcp_served"] > 100 and tally["udp_answered"] > 100, tally
        # Only what the old process held as it exited: a relay under way (4
        # clients), a datagram whose reply it had yet to send (1 client).
        assert tally["tcp_cut"] <= 3 * 4 and tally["udp_lost"] <= 3, tally
        # Every start served its entries; only the exits cut what was under
        # way. The journal takes the last lines in its own time. Tens of
        # thousands of connection lines come before them: past the journal's
        # default rate limit, which the unit raises, they would be dropped.
        line = "代理服务启动: 127.0.0.1:8080 -> 127.0.0.1:9000\n"
        journal = wait_in(container, ["journalctl", "-u", "vantrel", "--no-pager", "-o", "cat"],
                          lambda out: out.count(line) >= 4)
        assert journal.count(line) == 4, journal
        assert not re.search(r"^(监听|解析)\S* .*失败", journal, re.MULTILINE), journal
        # The last process idles on the sockets the others left: a socket
        # that an earlier one had shut would have its receive threads spin.
        main_pid = ["systemctl", "show", "-p", "MainPID", "--value", "vantrel"]
        before = container.run(main_pid).stdout
        ticks = cpu_ticks_in(container, before.strip())
        time.sleep(IDLE_SECONDS)  # a span to measure over, not a wait for an event
        assert cpu_ticks_in(container, before.strip()) - ticks <= IDLE_TICKS

        # A SIGHUP ends the process; the unit starts a new one. Sent to the
        # main process alone: after it, systemd's walk of the unit's other
        # processes can meet the main one as it exits, and report EIO.
        container.run(["systemctl", "kill", "--kill-whom=main", "-s", "SIGHUP", "vantrel.service"])
        active = ["systemctl", "show", "-p", "ActiveState,SubState", "--value", "vantrel"]
        after = wait_in(container, main_pid, lambda out: out not in (before, "0\n", ""))
        assert after not in (before, "0\n", ""), after
        state = wait_in(container, active, lambda out: out == "active\nrunning\n")
        assert state == "active\nrunning\n", state
        assert container.run(["systemctl", "show", "-p", "StatusText", "vantrel"]).stdout == started

        # Undone as the README says: the service binds every entry itself.
        container.run(["systemctl", "disable", "--now", "vantrel.socket"])
        container.run(["rm", "/etc/systemd/system/vantrel.socket"])
        container.run(["systemctl", "daemon-reload"])
        container.run(["systemctl", "restart", "vantrel.service"])
        assert container.run(["systemctl", "show", "-p", "StatusText", "vantrel"]).stdout == started
        assert container.run(["systemctl", "is-active", "vantrel.socket"], ok=False).stdout \
            == "inactive\n"
        container.run(["systemctl", "stop", "vantrel.service"], timeout=60)
    finally:
        container.close()
