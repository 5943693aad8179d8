"""Every report the command writes, in one place.

- `records`: the command's own records (table rows, JSON objects, CSV rows,
  Audacity labels);
- `exchange`: the formats other tools load (RTTM, Kaldi segments, Praat
  TextGrid, WebVTT, SRT);
- `writers`: the writer of each format for a run over files, and the
  followers that print live input's segments as they become final.
"""
