"""Presets: named ways of running the detector, from the exact one to a tuned one.

    >>> import korvanel_tools
    >>> korvanel_tools.PRESETS
    ('exact', 'recommended', 'natural')
    >>> korvanel_tools.detect_file("examples/speech.wav", preset="recommended").segments

`exact` (the default) is the specified detector with the shipped settings:
its segments and its do_sad reduction are bit for bit korvanel.do_sad's.
`natural` decides speech every 8 ms cell from the detector's frame trace
and the level of the samples (`korvanel_tools.refine.frame_decision`), with settings
chosen on natural-sounding speech (benchmarks/natural_speech.py; the figures
are in docs/accuracy.md); every stage is causal with a bounded look-ahead.
`recommended` was chosen on the labelled set of benchmarks/accuracy.py (the
README has its figures). Its detector settings differ in one value, a score
threshold of 0.1 (0.27 shipped), which finds the voicing that noise hides;
on top of them it

1. sets the energy threshold relative to the signal's own level
   (`korvanel_tools.refine.level`), so that quiet recordings are analysed like
   normal ones;
2. drops segments whose level holds still like a tone or whose pitch holds
   still like a note (`korvanel_tools.refine.rejection`);
3. moves each segment's start to where speech begins: the detector opens a
   segment 700 samples before the first sample of its first voiced frame,
   whose 2048 samples are centred 1024 samples later, so its starts come
   about 0.1 s early;
4. cuts the segments where the level sinks to the noise floor
   (`korvanel_tools.refine.noise_floor`): under background chatter the low score
   threshold finds voicing in the pauses too and holds one segment open
   across them;
5. shapes the segments (`korvanel_tools.refine.shaping`): padding at the end,
   where the detector cuts off the last unvoiced sounds.

Settings given explicitly win over a preset's: `resolve("recommended",
score_threshold=0.3)` keeps everything of the preset except that threshold;
an explicit energy threshold is taken as it is, with the relative threshold
turned off. A detection's do_sad is the detector's reduction (first start,
last end, integer mean of the levels' integer parts) of the segments it
found with the preset's settings, that tone rejection kept and of which the
noise floor gate kept a part, before their starts move, the gate cuts them
and shaping pads or merges them.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any

from korvanel_tools.audio import Int16Array
from korvanel_tools.detector import analyse
from korvanel_tools.refine.frame_decision import FrameRules, decide, segments_of
from korvanel_tools.refine.level import RelativeThreshold
from korvanel_tools.refine.noise_floor import NoiseFloorGate, gate_each
from korvanel_tools.refine.rejection import ToneRejection, reject_steady
from korvanel_tools.refine.shaping import Shaping, shape
from korvanel_tools.results import DETECTOR_RATE, Detection, Segment, reduce, to_input_axis
from korvanel_tools.settings import SadConfig, settings_or_default

# The detector's own settings that may be given one by one (the command's options).
CONFIG_FIELDS = ("energy_threshold", "score_threshold", "f0_min", "f0_max", "f0_step")


@dataclass(frozen=True)
class Preset:
    """Everything that decides a detection besides the audio.

    config: the detector settings. relative_threshold: when set, the energy
    threshold follows the signal's level (config.energy_threshold is then the
    highest it may be). tone_rejection: when set, segments that hold their
    pitch like a tone are dropped. onset_delay: seconds by which each
    segment's start moves later (never past its end). noise_floor: when
    set, segments are cut where the level sinks to the noise floor.
    shaping: applied last. frame_rules: when set, the segments are
    decided cell by cell from the detector's trace instead
    (`korvanel_tools.refine.frame_decision`), and the other refinements are not used.
    """

    name: str
    config: SadConfig = field(default_factory=SadConfig)
    relative_threshold: RelativeThreshold | None = None
    tone_rejection: ToneRejection | None = None
    onset_delay: float = 0.0
    noise_floor: NoiseFloorGate | None = None
    shaping: Shaping = field(default_factory=Shaping)
    frame_rules: FrameRules | None = None

    def __post_init__(self) -> None:
        delay = self.onset_delay
        if isinstance(delay, bool) or not isinstance(delay, int | float) or not (0.0 <= delay <= 1.0):
            raise ValueError(f"onset_delay must be a number of seconds in [0, 1], got {delay!r}")

    @property
    def is_exact(self) -> bool:
        """Nothing beyond the detector itself: do_sad's segments for its config."""
        return (
            self.relative_threshold is None
            and self.tone_rejection is None
            and self.onset_delay == 0.0
            and self.noise_floor is None
            and self.shaping == Shaping()
            and self.frame_rules is None
        )

    def analyse(
        self, pcm: Int16Array, sample_rate: int, num_samples: int, *, keep_frames: bool = True
    ) -> Detection:
        """Runs the detector as this preset says on 16 kHz mono int16 samples
        that stand for num_samples samples of a signal at sample_rate Hz."""
        config = self.config
        if self.relative_threshold is not None:
            threshold = self.relative_threshold.threshold(pcm, config.energy_threshold)
            config = dataclasses.replace(config, energy_threshold=threshold)
        if self.frame_rules is not None:
            found = analyse(pcm, sample_rate, num_samples, keep_frames=True, config=config)
            assert found.frames is not None
            segments = segments_of(decide(pcm, found.frames, self.frame_rules), found, self.frame_rules)
            decided = dataclasses.replace(found, segments=segments, do_sad=reduce(segments))
            return decided if keep_frames else dataclasses.replace(decided, frames=None)
        trace = keep_frames or self.needs_frames
        detection = refine(analyse(pcm, sample_rate, num_samples, keep_frames=trace, config=config), self)
        return detection if keep_frames else dataclasses.replace(detection, frames=None)

    @property
    def needs_frames(self) -> bool:
        """Whether the refinement reads the detection's frame trace."""
        return (
            self.tone_rejection is not None
            or self.noise_floor is not None
            or self.shaping.needs_frames
            or self.frame_rules is not None
        )

    def to_dict(self) -> dict[str, object]:
        """The settings for reports: every value that decided the result."""
        return {
            "preset": self.name,
            **self.config.to_dict(),
            "relative_threshold": None
            if self.relative_threshold is None
            else self.relative_threshold.to_dict(),
            "tone_rejection": None if self.tone_rejection is None else self.tone_rejection.to_dict(),
            "onset_delay": self.onset_delay,
            "noise_floor": None if self.noise_floor is None else self.noise_floor.to_dict(),
            **self.shaping.to_dict(),
            "frame_rules": None if self.frame_rules is None else self.frame_rules.to_dict(),
        }


_PRESETS: dict[str, Preset] = {
    "exact": Preset("exact"),
    # Chosen on benchmarks/accuracy.py (the README has the figures): the lower
    # score threshold finds voicing under noise that the shipped one misses
    # (0.08 loses F1 at 0 dB again; any of them below 0.27 also finds the voices
    # of background chatter, which the noise floor gate then cuts away); the
    # onset delay puts starts where speech begins; the end padding brings back
    # the unvoiced endings.
    "recommended": Preset(
        "recommended",
        config=SadConfig(score_threshold=0.1),
        relative_threshold=RelativeThreshold(),
        tone_rejection=ToneRejection(),
        onset_delay=0.0875,
        noise_floor=NoiseFloorGate(),
        shaping=Shaping(pad_end=0.08),
    ),
    # Chosen on the tuning split of benchmarks/natural_speech.py (two piper
    # voices, sixteen conditions, nine distractors) by benchmarks/tune_natural.py;
    # docs/accuracy.md has the figures. A fixed energy threshold 40 dB under the
    # shipped one (so that speech 40 dB quieter is still scored) instead of the
    # relative one, which needs the whole signal: every stage is causal.
    "natural": Preset(
        "natural",
        config=SadConfig(score_threshold=FrameRules().score_threshold, energy_threshold=55.0),
        frame_rules=FrameRules(),
    ),
}
PRESETS: tuple[str, ...] = tuple(_PRESETS)
DEFAULT_PRESET = "exact"


def get(name: str) -> Preset:
    """The preset of this name; ValueError naming the choices otherwise."""
    try:
        return _PRESETS[name]
    except KeyError:
        raise ValueError(f"preset must be one of {', '.join(PRESETS)}, got {name!r}") from None


def resolve(
    preset: str | Preset | None = None,
    *,
    config: SadConfig | None = None,
    shaping: Shaping | None = None,
    energy_threshold: float | None = None,
    score_threshold: float | None = None,
    f0_min: int | None = None,
    f0_max: int | None = None,
    f0_step: int | None = None,
) -> Preset:
    """The preset (default `exact`) with explicit settings put over it.

    config replaces the preset's detector settings and shaping its shaping;
    each detector setting given replaces that field, after config. An
    explicit energy_threshold turns the relative threshold off."""
    if preset is not None and not isinstance(preset, str | Preset):
        raise TypeError(f"preset must be a name from PRESETS or a Preset, got {preset!r}")
    base = preset if isinstance(preset, Preset) else get(preset or DEFAULT_PRESET)
    values = (energy_threshold, score_threshold, f0_min, f0_max, f0_step)
    given: dict[str, Any] = {
        name: value for name, value in zip(CONFIG_FIELDS, values, strict=True) if value is not None
    }
    return dataclasses.replace(
        base,
        config=dataclasses.replace(base.config if config is None else settings_or_default(config), **given),
        relative_threshold=None if energy_threshold is not None else base.relative_threshold,
        shaping=base.shaping if shaping is None else shaping,
    )


def refine(detection: Detection, preset: Preset) -> Detection:
    """The detection's segments after the preset's rejection, onset delay,
    noise floor gate and shaping; the detection itself when the preset asks
    for none of these. do_sad is reduced, with the detector's bounds, from
    the segments that rejection keeps and of which the gate keeps a part
    (moving, cutting and shaping bounds leave it as it is)."""
    if preset.is_exact:
        return detection
    kept = detection.segments
    if preset.tone_rejection is not None:
        kept = reject_steady(detection, preset.tone_rejection)
    segments = kept
    if preset.onset_delay:
        delay = round(preset.onset_delay * DETECTOR_RATE)
        segments = tuple(_delayed(s, delay, detection) for s in segments)
    if preset.noise_floor is not None:
        parts = gate_each(dataclasses.replace(detection, segments=segments), preset.noise_floor)
        kept = tuple(segment for segment, own in zip(kept, parts, strict=True) if own)
        segments = tuple(part for own in parts for part in own)
    do_sad = detection.do_sad if kept == detection.segments else reduce(kept)
    segments = shape(dataclasses.replace(detection, segments=segments), preset.shaping)
    return dataclasses.replace(detection, segments=segments, do_sad=do_sad)


def _delayed(segment: Segment, delay: int, detection: Detection) -> Segment:
    start = min(segment.detector_start + delay, segment.detector_end - 1)
    return dataclasses.replace(
        segment,
        start=to_input_axis(start, detection.sample_rate, detection.num_samples),
        start_seconds=start / DETECTOR_RATE,
        detector_start=start,
    )
