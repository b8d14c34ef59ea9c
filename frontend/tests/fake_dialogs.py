#!/usr/bin/python3
"""Stands in for zenity in the page tests: the program's native dialogs answered
from a queue the test fills.

$FAKE_DIALOGS_DIR/answers.json holds a JSON list; each dialog takes the first
answer off it:
  {"button": "Yes"}   exit 0 (the question's yes, a message's OK)
  {"button": "No"}    exit 1
  {"path": "/x"}      prints the path (a file or folder dialog), exit 0
  {"cancel": true}    exit 1
With no answer queued the dialog is closed unanswered (exit 1). Every dialog's
arguments are appended, one JSON list per line, to $FAKE_DIALOGS_DIR/asked.jsonl.
"""
import fcntl
import json
import os
import sys


def main():
    folder = os.environ["FAKE_DIALOGS_DIR"]
    # Dialogs may be asked from several tasks at once: one at a time takes an answer.
    with open(os.path.join(folder, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(folder, "asked.jsonl"), "a") as asked:
            asked.write(json.dumps(sys.argv[1:]) + "\n")
        answers_path = os.path.join(folder, "answers.json")
        try:
            with open(answers_path) as f:
                answers = json.load(f)
        except FileNotFoundError:
            answers = []
        answer = answers.pop(0) if answers else {"cancel": True}
        with open(answers_path + ".new", "w") as f:
            json.dump(answers, f)
        os.replace(answers_path + ".new", answers_path)
    if "path" in answer:
        print(answer["path"])
        return 0
    return 0 if answer.get("button") == "Yes" else 1


if __name__ == "__main__":
    sys.exit(main())
