// Names as Windows takes them: which path components it may hold, and the
// conversion of names between UTF-8 (the program's) and UTF-16 (Win32's).
// Pure functions over bytes, built and tested on every platform.
#pragma once

#include <string>
#include <string_view>

// 0 when Windows can make and open the one path component c as itself:
// valid UTF-8, none of < > : " / \ | ? * nor a control character, no
// trailing dot or space, and no device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0..COM9, LPT0..LPT9, also with ¹ ² ³, in any letter case,
// before an extension or trailing spaces). EINVAL otherwise; "." and ".."
// pass, an empty component does not.
int winNameError(std::string_view c);

// winNameError of each '/'-separated component of path; EINVAL for an
// empty path or an empty component.
int winPathError(std::string_view path);

// The UTF-16 form of valid UTF-8 s into *out; false (*out then holds anything)
// when s is not valid UTF-8 (overlong forms, surrogates, past U+10FFFF).
bool toUtf16(std::string_view s, std::u16string* out);

// The UTF-8 form of w. A lone surrogate, which Windows allows in a name,
// is written as its three bytes as if it were a code point, so that it
// shows but, not being valid UTF-8, names nothing postroom makes.
std::string toUtf8(std::u16string_view w);
