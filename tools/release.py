"""The files a release publishes: the sdist, and every wheel built from it.

TARGETS is the one list of the wheels promised: the release command builds
them, the packaging tests hold its output against it, and the workflows'
test checks that each one has a native job.
"""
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

    def filename(self, version):
        return f"{DISTRIBUTION}-{version}-cp313-{self.abi}-{self.platform_tag}.whl"


# Each platform once: its tag after repair (the oldest policy the library meets; the oldest macOS each
# architecture's CPython 3.13 supports) and its runner.
PLATFORMS = (
    ("manylinux_x86_64", "manylinux1_x86_64.manylinux_2_5_x86_64", "ubuntu-latest", None),
    ("manylinux_aarch64", "manylinux2014_aarch64.manylinux_2_17_aarch64", "ubuntu-24.04-arm", None),
    ("musllinux_x86_64", "musllinux_1_1_x86_64", "ubuntu-latest", "python:3.13-alpine"),
    ("musllinux_aarch64", "musllinux_1_1_aarch64", "ubuntu-24.04-arm", "python:3.13-alpine"),
    ("win_amd64", "win_amd64", "windows-latest", None),
    ("macosx_arm64", "macosx_11_0_arm64", "macos-14", None),
    # GitHub's last x86_64 macOS runner: macos-13 is retired.
    ("macosx_x86_64", "macosx_10_13_x86_64", "macos-15-intel", None),
)

TARGETS = tuple(Target(abi, platform, tag, runner, container)
                for platform, tag, runner, container in PLATFORMS for abi in ("cp313", "cp313t"))
