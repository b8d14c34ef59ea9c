#!/bin/sh
# Makes the encrypted fixtures from plain.pdf with qpdf (Debian package qpdf).
# plain.pdf comes from make_plain.py.
set -e
cd "$(dirname "$0")"
qpdf --allow-weak-crypto --encrypt "" owner 40 -- plain.pdf rc4-40.pdf
qpdf --allow-weak-crypto --encrypt "" owner 128 --use-aes=n -- plain.pdf rc4-128.pdf
qpdf --encrypt "" owner 128 --use-aes=y -- plain.pdf aes-128.pdf
qpdf --encrypt "s3cret" owner 128 --use-aes=y -- plain.pdf aes-128-user.pdf
