"""What the tuned presets add to the raw detection, one stage a module.

    level        the energy threshold relative to the signal's own level
    rejection    segments that hold still like a tone or a note
    noise_floor  segments cut where the level sinks to the noise floor
    shaping      padding, merging, minimum and maximum lengths
    presets      the named ways of running the detector, built from the above
    frame_decision  speech decided every 8 ms cell (the natural preset)
    speech_model    the small network that frame_decision's last stage runs
    frame_stream    frame_decision on audio that arrives in blocks

Each stage takes a Detection (korvanel_tools.results) with its frame trace
and gives segments; nothing here reads audio or runs the native detector but
`presets`, through korvanel_tools.detector, and the cell-by-cell decision,
which measures the samples' levels itself.
"""
