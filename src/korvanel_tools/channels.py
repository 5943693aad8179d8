"""Which channel of a signal the detector hears.

    >>> korvanel_tools.detect(stereo, 8000, channel=2)          # the right channel alone
    >>> korvanel_tools.detect(stereo, 8000, channel="each")     # every channel on its own

Channels are numbered from 1, as in RTTM and in the command's --channel N.
The default, None (or "mix"), mixes every channel by its mean, as the
detector has always done: its segments and reports say nothing of channels.
A channel number detects that column of a (frames, channels) array alone, and
its segments carry the number. "each" detects every channel on its own and
gives one detection whose segments, from all channels in time order, each
carry their channel (korvanel_tools.results.combine_channels).
"""

from __future__ import annotations

import operator
from typing import Any, Final, Literal

import numpy.typing as npt

from korvanel_tools.audio import AudioError

EACH: Final = "each"
MIX: Final = "mix"
ChannelChoice = int | Literal["each", "mix"] | None
"""A channel number from 1, "each", or None / "mix" for the channels mixed."""
Chosen = int | Literal["each"] | None
"""A checked choice (checked_channel): a channel number, "each", or None for the mix."""


def checked_channel(channel: object) -> Chosen:
    """The choice as every entry point keeps it: a channel number, "each", or
    None for the mix. ValueError for a number below 1 or another word,
    TypeError for what is neither a number nor a word."""
    if channel is None or channel == MIX:
        return None
    if channel == EACH:
        return EACH
    if isinstance(channel, bool | str):
        raise ValueError(f'channel must be a channel number from 1, "each" or "mix", got {channel!r}')
    try:
        number = operator.index(channel)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f'channel must be a channel number from 1, "each" or "mix", got {channel!r}'
        ) from None
    if number < 1:
        raise ValueError(f"channels are numbered from 1, got channel {number}")
    return number


def channel_count(samples: npt.NDArray[Any]) -> int:
    """The channels of (frames,) (one) or (frames, channels) samples."""
    return 1 if samples.ndim == 1 else int(samples.shape[1])


def channel_column(samples: npt.NDArray[Any], channel: int) -> npt.NDArray[Any]:
    """Channel number channel (from 1) of (frames,) or (frames, channels)
    samples, a view of shape (frames,); ValueError when there is no such channel."""
    count = channel_count(samples)
    if samples.ndim not in (1, 2) or not 1 <= channel <= count:
        if samples.ndim not in (1, 2):
            return samples  # the caller's own shape check names the fault
        noun = "channel" if count == 1 else "channels"
        raise ValueError(f"channel {channel} was chosen, but the audio has {count} {noun}")
    return samples if samples.ndim == 1 else samples[:, channel - 1]


def channel_numbers(chosen: Chosen, count: int) -> list[int | None]:
    """The channels of audio with count channels that a checked choice
    (checked_channel) detects on their own: [None] for the mix, [N], or every
    number from 1 to count for "each". AudioError when the audio lacks
    channel N: a fault of that audio, not of the choice."""
    if chosen is None:
        return [None]
    if isinstance(chosen, str):  # each
        return list(range(1, count + 1))
    if chosen > count:
        noun = "channel" if count == 1 else "channels"
        raise AudioError(f"channel {chosen} was chosen, but the audio has {count} {noun}")
    return [chosen]
