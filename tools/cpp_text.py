"""C++ source as text for the house's checks: comments and literals blanked, so that braces and
keywords inside them do not count, with lengths and newlines kept so offsets and lines stay."""


def split_code(text):
    """The text with every comment and literal blanked (newlines kept), and where comments lie.

    Returns (code, comment_at): code has the length of text; comment_at[i] is True where text[i]
    is inside a comment."""
    code = list(text)
    comment_at = [False] * len(text)
    i, n = 0, len(text)

    def blank(a, b, comment):
        for k in range(a, b):
            if code[k] != "\n":
                code[k] = " "
            if comment:
                comment_at[k] = True

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end, True)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end, True)
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delim + '"', open_paren + 1) if open_paren >= 0 else -1
            end = n if end < 0 else end + len(delim) + 2
            blank(i + 1, end, False)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000'000
                i += 1
                continue
            k = i + 1
            while k < n and text[k] != c and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            blank(i + 1, min(k, n), False)
            i = k + 1
        else:
            i += 1
    return "".join(code), comment_at
