"""Leaves one survey record through ZentorAppInfo, from Python with ctypes.

WriteAppInfoW takes UTF-16 text. On Windows that is wchar_t, which ctypes
passes for c_wchar_p. On the posix port it is char16_t, while c_wchar_p is
32 bits wide there, so the text goes as UTF-16 bytes with a terminator.
"""
import ctypes
import os
import sys

if sys.platform == "win32":
    # The DLL of Python's width, beside this file: Python looks for a bare
    # name only beside python.exe and in the system folder.
    _here = os.path.dirname(os.path.abspath(__file__))
    _library = ctypes.WinDLL(os.path.join(_here, "ZentorAppInfo.dll"))
    _wide = ctypes.c_wchar_p

    def _utf16(text):
        return text
else:
    _library = ctypes.CDLL("libzentor-appinfo.so.3")
    _wide = ctypes.c_char_p

    def _utf16(text):
        return text.encode("utf-16-le") + b"\0\0"

_library.WriteAppInfoW.argtypes = [_wide, _wide, _wide]
_library.WriteAppInfoW.restype = ctypes.c_int


def write_app_info(file_name, survey_text):
    """1 when the record was written, 0 when not."""
    return _library.WriteAppInfoW(_utf16(file_name), None, _utf16(survey_text))


if __name__ == "__main__":
    written = write_app_info("setup.xml", "Grüße from Python ✓")
    print("WriteAppInfoW:", written)
    sys.exit(0 if written == 1 else 1)
