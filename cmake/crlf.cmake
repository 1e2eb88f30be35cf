# A copy of a text file with CRLF line ends, for the Windows ZIP, whose
# readers open its documents in Notepad:
#   cmake -DIN=<text file> -DOUT=<copy> -P crlf.cmake
# Line ends that are CRLF already stay as they are.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
