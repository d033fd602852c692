"""The one list of the wheels a release promises: a record each, with its tag and the runner that runs it natively."""
import dataclasses

# The project's distribution name, as wheel file names spell it.
DISTRIBUTION = "quarn"


@dataclasses.dataclass(frozen=True)
class Target:
    """One wheel a release publishes."""
    abi: str                        # "cp313" or "cp313t": the interpreter flavour it is built for and tagged with
    platform: str                   # the platform as a build identifier names it: "manylinux_x86_64", "win_amd64"
    platform_tag: str               # the wheel's platform tag, compressed tags joined by "."
    runner: str                     # the GitHub runner that runs it natively
    container: str | None = None    # the container image its native job runs in, where the runner's own OS is not
                                    # the wheel's (musl)

    @property
    def identifier(self):
        """As cibuildwheel names a build: cp313t-macosx_arm64."""
        return f"{self.abi}-{self.platform}"

    @property
    def family(self):
        """The builder's module in tools/release/: linux, musl, windows or macos."""
        return FAMILIES[self.platform.split('_')[0]]

    @property
    def free_threaded(self):
        return self.abi.endswith("t")

    def filename(self, version):
        return f"{DISTRIBUTION}-{version}-cp313-{self.abi}-{self.platform_tag}.whl"


# The platform families, as a build identifier's platform begins, and the builder module of each.
FAMILIES = {"manylinux": "linux", "musllinux": "musl", "win": "windows", "macosx": "macos"}

# Each platform once: its tag after repair (the oldest policy the library meets; the oldest macOS each
# architecture's CPython 3.13 supports, which the macOS builds take as their deployment target) and its runner.
PLATFORMS = (
    ("manylinux_x86_64", "manylinux1_x86_64.manylinux_2_5_x86_64", "ubuntu-latest", None),
    ("manylinux_aarch64", "manylinux2014_aarch64.manylinux_2_17_aarch64", "ubuntu-24.04-arm", None),
    ("musllinux_x86_64", "musllinux_1_1_x86_64", "ubuntu-latest", "python:3.13-alpine"),
    ("musllinux_aarch64", "musllinux_1_1_aarch64", "ubuntu-24.04-arm", "python:3.13-alpine"),
    ("win_amd64", "win_amd64", "windows-latest", None),
    # arm64 macOS: the labels before macos-15 are retired (docs/releasing.md, "Runner labels").
    ("macosx_arm64", "macosx_11_0_arm64", "macos-15", None),
    # GitHub's last x86_64 macOS runner, until it retires in August 2027; macos-26-intel (there since February
    # 2026) follows it. docs/releasing.md says when the labels were last checked and where retirements are
    # announced.
    ("macosx_x86_64", "macosx_10_13_x86_64", "macos-15-intel", None),
)

TARGETS = tuple(Target(abi, platform, tag, runner, container)
                for platform, tag, runner, container in PLATFORMS for abi in ("cp313", "cp313t"))


def target(identifier):
    """The target of that identifier (cp313-manylinux_aarch64). Raises KeyError."""
    found = {t.identifier: t for t in TARGETS}
    if identifier not in found:
        raise KeyError(f"no target {identifier!r}; the targets are {', '.join(found)}")
    return found[identifier]
