#!/usr/bin/env bash
# Start-up of the light commands next to a C program that prints one line.
source "$(dirname "$0")/lib.sh"
compare "availability vs minimal C" 1.3 "$helper availability" "$minimal"
