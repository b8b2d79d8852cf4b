#!/usr/bin/env python3
"""The message file check (scripts/check_messages.py): a sound file passes, and small files with
one fault each fail with a line that names it."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_messages.py")

SOUND = {
    "en-US": "Cannot open the file %s (error %d)",
    "de-DE": "Die Datei %s kann nicht geöffnet werden (Fehler %d)",
    "fr-FR": "Impossible d'ouvrir le fichier %s (erreur %d)",
    "es-ES": "No se puede abrir el archivo %s (error %d)",
    "it-IT": "Impossibile aprire il file %s (errore %d)",
    "ja-JP": "ファイル %s を開けません (エラー %d)",
}


def six(code, **changed):
    """The sound code's six lines; changed maps a tag (with "_" for "-") to its text, or to None
    to leave the line out."""
    lines = []
    for tag, text in SOUND.items():
        text = changed.get(tag.replace("-", "_"), text)
        if text is not None:
            lines.append(f"{code} {tag} {text}")
    return "\n".join(lines) + "\n"


def run(text):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "plenfold.msg")
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        r = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckMessages(unittest.TestCase):
    def test_sound_file_passes(self):
        status, out = run("# comment\n\n" + six(601007) + six(1202011))
        self.assertEqual((status, out), (0, ""))

    def test_faults_are_found(self):
        cases = [
            # a language is missing
            (six(601007, it_IT=None), "601007: no it-IT text"),
            # conversions: one lost, one added, kinds swapped, order changed, a length letter, a stray %
            (six(601007, de_DE="Die Datei kann nicht geöffnet werden (Fehler %d)"), "de-DE: conversions %d"),
            (six(601007, fr_FR="Fichier %s %s (erreur %d)"), "fr-FR: conversions %s %s %d"),
            (six(601007, es_ES="Archivo %d (error %s)"), "es-ES: conversions %d %s"),
            (six(601007, it_IT="Errore %d: file %s"), "it-IT: conversions %d %s"),
            (six(601007, ja_JP="ファイル %s (エラー %ld)"), "ja-JP: conversions %s %ld"),
            (six(601007, de_DE="Datei %s zu 100 % (Fehler %d)"), "de-DE: conversions %s % %d"),
            # a text in a language but not in English: filed under a wrong code
            (six(601007) + "601008 de-DE Streifendatei\n", "601008 de-DE: there is no English text"),
            # a language given twice, an unknown tag, English not first
            (six(601007) + "601007 de-DE noch einmal\n", "601007 de-DE: a second text"),
            (six(601007) + "601007 pt-BR arquivo %s %d\n", "pt-BR is not one of the languages"),
            (six(601007, en_US=None) + "601007 en-US Cannot open the file %s (error %d)\n",
             "601007 de-DE: the code's English text must come first"),
            # order: codes fall, or one code's lines are split
            (six(601008) + six(601007), "601007 comes after 601008"),
            (six(601007) + six(601008) + "601007 pt-PT x\n", "601007: the code's texts do not stand together"),
            # shape, encoding and length
            (six(601007) + "601007en-US text\n", "not a message line"),
            (six(601007).encode("utf-8") + b"601009 en-US Datei \xfc\n", "601009 en-US: the text is not UTF-8"),
            (six(601007, ja_JP="ファ" * 43 + " %s %d"), "the text has 264 bytes, more than 255"),
        ]
        for text, want in cases:
            with self.subTest(want=want):
                status, out = run(text)
                self.assertEqual(status, 1, out)
                self.assertIn(want, out)


if __name__ == "__main__":
    unittest.main()
