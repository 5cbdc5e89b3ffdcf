#!/bin/sh
# A stand-in for tmux, installed as "tmux" first on PATH by the attach tests. As an attached
# client it turns its terminal raw (no output processing, no echo), writes the file named by
# VELLICOR_FAKE_TMUX_OUTPUT unchanged and waits to be killed; every other command does nothing.
[ "$1" = -u ] && shift
[ "$1" = -T ] && shift 2
case "$1" in
attach-session)
  stty raw -echo || exit 1
  cat "$VELLICOR_FAKE_TMUX_OUTPUT" || exit 1
  exec sleep 600
  ;;
*)
  exit 0
  ;;
esac
