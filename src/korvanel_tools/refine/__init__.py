"""What the tuned presets add to the raw detection, one stage a module.

    level        the energy threshold relative to the signal's own level
    rejection    segments that hold still like a tone or a note
    noise_floor  segments cut where the level sinks to the noise floor
    shaping      padding, merging, minimum and maximum lengths
    presets      the named ways of running the detector, built from the above

Each stage takes a Detection (korvanel_tools.results) with its frame trace
and gives segments; nothing here reads audio or runs the native detector but
`presets`, through korvanel_tools.detector.
"""
