#!/bin/bash
# Starts one idle Windows process (cmd waiting for input that never comes) in
# the background, so that the wineserver and Wine's services stay up between
# programs: each later program then starts in a second or two instead of
# paying Wine's whole start again. `wineserver -k` ends it.
(sleep 100000 | wine cmd >/dev/null 2>&1 &)
