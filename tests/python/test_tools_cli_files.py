"""The korvanel command on real folders: what it reads, what it writes, what it refuses to touch."""

from __future__ import annotations

import ctypes
import json
import os
import stat
import subprocess
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from test_tools_cli import COMMAND, EXAMPLE, example_pcm, json_records, needs_plot, run, write_wav

_PR_CAPBSET_DROP = 24
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 1, 2


def _without_permission_override() -> None:
    """Runs in the child before exec: root keeps its uid but loses the
    capabilities that let it ignore permission bits."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH):
        if libc.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def run_unprivileged(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    """The command as a user whom permission bits stop (root without its override)."""
    preexec: Callable[[], None] | None = _without_permission_override if os.geteuid() == 0 else None
    return subprocess.run(
        [str(COMMAND), *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        preexec_fn=preexec,
    )


@pytest.fixture
def locked(tmp_path: Path) -> Path:
    """A folder nobody may read or enter, holding an audio file; skips when
    permission bits cannot be made to bite."""
    folder = tmp_path / "locked"
    folder.mkdir()
    write_wav(folder / "inside.wav", example_pcm()[:20000], 16000)
    folder.chmod(0)
    probe = subprocess.run(
        ["cat", str(folder / "inside.wav")],
        capture_output=True,
        check=False,
        preexec_fn=_without_permission_override if os.geteuid() == 0 else None,
    )
    if probe.returncode == 0:
        folder.chmod(0o755)
        pytest.skip("permission bits do not stop this user, and dropping the override failed")
    yield folder
    folder.chmod(0o755)


def short_wav(path: Path, samples: int = 20000) -> Path:
    return write_wav(path, example_pcm()[:samples], 16000)


def files_named(records: list[dict[str, object]]) -> list[object]:
    return [record["file"] for record in records]


# Outputs that would replace an input.


def same_path(folder: Path, victim: Path) -> str:
    return str(victim)


def other_path(folder: Path, victim: Path) -> str:
    return str(folder / "." / victim.name)


def symbolic_link(folder: Path, victim: Path) -> str:
    (folder / "link.wav").symlink_to(victim)
    return str(folder / "link.wav")


def hard_link(folder: Path, victim: Path) -> str:
    os.link(victim, folder / "hard.wav")
    return str(folder / "hard.wav")


@pytest.mark.parametrize("name", [same_path, other_path, symbolic_link, hard_link])
@pytest.mark.parametrize("option", ["-o", pytest.param("--plot", marks=needs_plot)])
def test_an_output_naming_an_input_is_refused(
    tmp_path: Path, option: str, name: Callable[[Path, Path], str]
) -> None:
    victim = short_wav(tmp_path / "take.wav")
    before = victim.read_bytes()
    target = name(tmp_path, victim)
    result = run(option, target, victim)
    assert result.returncode == 2
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert "is the input" in line, line
    assert victim.read_bytes() == before


def test_labels_that_would_replace_an_input_are_refused(tmp_path: Path) -> None:
    take = short_wav(tmp_path / "take.wav")
    posing = short_wav(tmp_path / "take.wav.labels.txt")
    before = posing.read_bytes()
    result = run("-f", "labels", take, posing)
    assert result.returncode == 2, result.stderr
    assert "would replace the input" in result.stderr
    assert posing.read_bytes() == before


def test_labels_of_names_differing_in_extension_do_not_collide(tmp_path: Path) -> None:
    pcm = example_pcm()
    long_take = write_wav(tmp_path / "take.wav", pcm, 16000)
    short_take = write_wav(tmp_path / "take.wave", pcm[:120000], 16000)
    result = run("-f", "labels", long_take, short_take)
    assert result.returncode == 0, result.stderr
    labels = {path: Path(f"{path}.labels.txt").read_text().splitlines() for path in (long_take, short_take)}
    assert result.stdout.splitlines() == [f"{long_take}.labels.txt", f"{short_take}.labels.txt"]
    assert len(labels[long_take]) == 4 and len(labels[short_take]) == 2


def test_a_label_file_the_command_did_not_write_is_left_alone(tmp_path: Path) -> None:
    mine = short_wav(tmp_path / "mine.wav", 60000)
    theirs = short_wav(tmp_path / "theirs.wav", 60000)
    notes = tmp_path / "theirs.wav.labels.txt"
    notes.write_text("1.0\t2.0\tmy careful hand labels\n")
    for attempt in range(2):  # a second run replaces the command's own label file
        result = run("-f", "labels", mine, theirs)
        assert result.returncode == 1
        (line,) = result.stderr.splitlines()
        assert (
            line == f"korvanel: {theirs}: {notes} exists and is not a label file of this command; left alone"
        )
        assert notes.read_text() == "1.0\t2.0\tmy careful hand labels\n"
        assert Path(f"{mine}.labels.txt").read_text().endswith("\tspeech\n"), attempt


# Each file once, every search finite.


def test_each_file_is_analysed_once_by_its_identity(tmp_path: Path) -> None:
    take = short_wav(tmp_path / "take.wav")
    (tmp_path / "link.wav").symlink_to(take)
    os.link(take, tmp_path / "hard.wav")
    other = short_wav(tmp_path / "other.wav", 30000)
    result = run("-f", "json", "take.wav", "./take.wav", take, "link.wav", "hard.wav", ".", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert files_named(json_records(result.stdout)) == ["take.wav", "./other.wav"]
    assert other.exists()


def test_a_recursive_glob_through_link_loops_ends(tmp_path: Path) -> None:
    (tmp_path / "a" / "b").mkdir(parents=True)
    short_wav(tmp_path / "top.wav")
    short_wav(tmp_path / "a" / "b" / "deep.wav", 30000)
    (tmp_path / "a" / "loop").symlink_to("..")
    (tmp_path / "a" / "b" / "self").symlink_to(".")
    (tmp_path / "a" / "b" / "up").symlink_to("../..")
    result = run("-f", "json", "**/*.wav", "**", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert files_named(json_records(result.stdout)) == ["a/b/deep.wav", "top.wav"]


def test_an_empty_path_is_a_usage_error(tmp_path: Path) -> None:
    short_wav(tmp_path / "take.wav")
    result = run("-f", "labels", "", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr == "korvanel: an empty PATH names nothing (an unset shell variable?)\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["take.wav"]


def test_an_unreadable_subfolder_is_one_error(tmp_path: Path, locked: Path) -> None:
    readable = short_wav(tmp_path / "readable.wav")
    result = run_unprivileged("-f", "json", tmp_path)
    assert result.returncode == 1
    assert result.stderr == f"korvanel: {locked}: cannot read this folder (permission denied)\n"
    records = json_records(result.stdout)
    assert files_named(records) == [str(locked), str(readable)]
    assert records[0]["error"] == "cannot read this folder (permission denied)"


def test_a_file_in_an_unreadable_folder_is_one_error(tmp_path: Path, locked: Path) -> None:
    readable = short_wav(tmp_path / "readable.wav")
    result = run_unprivileged("-f", "json", locked / "inside.wav", readable)
    assert result.returncode == 1
    assert result.stderr == f"korvanel: {locked / 'inside.wav'}: permission denied\n"
    assert files_named(json_records(result.stdout)) == [str(locked / "inside.wav"), str(readable)]


# Output targets checked before anything is analysed: the input is a FIFO
# that nobody writes, so a command that started analysing would never end.


@pytest.fixture
def stuck_input(tmp_path: Path) -> Path:
    fifo = tmp_path / "stuck.wav"
    os.mkfifo(fifo)
    return fifo


def read_only_folder(tmp_path: Path) -> Path:
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(stat.S_IRUSR | stat.S_IXUSR)
    return folder


@pytest.mark.parametrize(
    ("option", "target", "reason"),
    [
        ("-o", "missing/report.json", "-o {t}: no folder {p}"),
        ("-o", "read-only/report.json", "-o {t}: cannot write in {p} (permission denied)"),
        ("-o", "folder", "-o {t} is a folder"),
        pytest.param("--plot", "missing/p.png", "--plot {t}: no folder {p}", marks=needs_plot),
        pytest.param("--plot", "p.xyz", "--plot {t}: unknown picture format .xyz (known: ", marks=needs_plot),
    ],
    ids=["missing-folder", "read-only-folder", "onto-a-folder", "plot-missing-folder", "plot-unknown-format"],
)
def test_unwritable_targets_are_refused_before_analysis(
    tmp_path: Path, stuck_input: Path, option: str, target: str, reason: str
) -> None:
    (tmp_path / "folder").mkdir()
    read_only_folder(tmp_path)
    path = tmp_path / target
    result = run_unprivileged(option, path, stuck_input)
    assert result.returncode == 2
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("korvanel: " + reason.format(t=path, p=path.parent)), line


def test_a_closed_or_full_stdout_is_one_clear_line(tmp_path: Path) -> None:
    take = short_wav(tmp_path / "take.wav")
    closed = subprocess.run(
        [str(COMMAND), str(take)], capture_output=False, stderr=subprocess.PIPE, text=True,
        stdout=None, preexec_fn=lambda: os.close(1), timeout=120, check=False,
    )  # fmt: skip
    assert (closed.returncode, closed.stderr) == (
        2,
        "korvanel: stdout is closed: give -o FILE for the report\n",
    )
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [str(COMMAND), "-f", "csv", str(take)], stdout=full, stderr=subprocess.PIPE, text=True,
            timeout=120, check=False,
        )  # fmt: skip
    assert result.returncode == 1
    assert result.stderr == "korvanel: cannot write the report to stdout: no space left on device\n"


@needs_plot
@pytest.mark.parametrize(("suffix", "magic"), [(".svg", b"<?xml"), (".pdf", b"%PDF"), (".png", b"\x89PNG")])
def test_plot_format_follows_the_suffix(tmp_path: Path, suffix: str, magic: bytes) -> None:
    target = tmp_path / f"picture{suffix}"
    result = run("--plot", target, EXAMPLE)
    assert result.returncode == 0, result.stderr
    assert target.read_bytes().startswith(magic)
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


def test_csv_and_json_reports_name_the_failures(tmp_path: Path) -> None:
    take = short_wav(tmp_path / "take.wav")
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"RIFF")
    missing = tmp_path / "missing.wav"
    report = tmp_path / "report.json"
    result = run("-f", "json", "-o", report, take, broken, missing)
    assert result.returncode == 1
    records = [json.loads(line) for line in report.read_text().splitlines()]
    assert files_named(records) == [str(take), str(broken), str(missing)]
    assert "error" not in records[0] and records[2]["error"] == "no such file or folder"
    assert records[1]["error"] and records[1].keys() == {"file", "error"}
    csv_result = run("-f", "csv", take, missing)
    assert csv_result.stdout.splitlines()[0].endswith(",level,error")
    assert csv_result.stdout.splitlines()[-1] == f"{missing},,,,,,,no such file or folder"


# Names that are not UTF-8 or hold control characters.

STRANGE = b"caf\xe9 \x1b[31mred\x1b[0m"  # Latin-1, then an escape sequence that would colour a terminal


def test_strange_names_are_written_losslessly_and_shown_escaped(tmp_path: Path) -> None:
    folder = os.fsencode(tmp_path)
    take = folder + b"/" + STRANGE + b".wav"
    bogus = folder + b"/" + STRANGE + b"-bogus.wav"
    write_wav(Path(os.fsdecode(take)), example_pcm()[:120000], 16000)
    Path(os.fsdecode(bogus)).write_bytes(b"not audio")

    def command(*args: bytes) -> subprocess.CompletedProcess[bytes]:
        return subprocess.run([os.fsencode(COMMAND), *args], capture_output=True, timeout=120, check=False)

    shown = os.fsdecode(folder).encode() + b"/caf\\xe9 \\x1b[31mred\\x1b[0m"
    table = command(take, bogus)
    assert table.returncode == 1
    assert b"\x1b" not in table.stdout + table.stderr and b"\xe9" not in table.stdout + table.stderr
    assert table.stdout.startswith(shown + b".wav: 2 segments")
    assert table.stderr.startswith(b"korvanel: " + shown + b"-bogus.wav: ")

    csv_output = command(b"-f", b"csv", take).stdout.splitlines()
    assert csv_output[1].startswith(take + b",1,")
    (record,) = json_records(command(b"-f", b"json", take).stdout.decode("ascii"))
    assert os.fsencode(str(record["file"])) == take
    labels = command(b"-f", b"labels", take)
    assert labels.returncode == 0 and labels.stdout == shown + b".wav.labels.txt\n"  # a list for people
    assert Path(os.fsdecode(take + b".labels.txt")).read_text().count("\tspeech\n") == 2


def test_errors_in_usage_read_well() -> None:
    result = run("-j", "abc", "x.wav")
    assert result.returncode == 2
    assert "argument -j/--jobs: expected a whole number, got 'abc'" in result.stderr
    assert "_positive_int" not in result.stderr


def test_silent_input_writes_an_empty_label_file(tmp_path: Path) -> None:
    silent = write_wav(tmp_path / "silent.wav", np.zeros(20000, np.int16), 16000)
    assert run("-f", "labels", silent).returncode == 0
    assert Path(f"{silent}.labels.txt").read_text() == ""


def test_files_beside_inputs_never_collide(tmp_path: Path) -> None:
    """Other formats that write beside each input name their files NAME.vtt etc."""
    first = short_wav(tmp_path / "take.wav")
    second = short_wav(tmp_path / "take.wave")
    result = run("-f", "webvtt", first, second)
    assert result.returncode == 2
    assert result.stderr == f"korvanel: {first} and {second} would both write {tmp_path / 'take.vtt'}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["take.wav", "take.wave"]
