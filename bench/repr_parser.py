"""A parser-like workload for the repr-reuse benchmark: a SQL-ish statement is split into tokens,
then passes hand each token (alone, or with two neighbours on either side) to small functions, as
a statement parser's grouping does. Fresh tokens per statement; every recorded call shows one or
five tokens.

The tokens' reprs have the shapes common libraries give theirs: the class name with a shortened
value (a method that slices it, or a slice in the f-string), a `!s` of a field, a property made of
fields, a format spec, and `self.__class__.__name__`.
"""

from __future__ import annotations

import re

STATEMENT = (
    "SELECT a.id, b.name, count(*) AS orders FROM users a JOIN orders b ON a.id = b.user_id "
    "WHERE b.total > 100 AND a.city = 'Amsterdam' AND b.placed >= '2024-01-01' "
    "GROUP BY a.id, b.name HAVING count(*) > 2 ORDER BY 3 DESC LIMIT 10"
)
KEYWORDS = frozenset("SELECT AS FROM JOIN ON WHERE AND GROUP BY HAVING ORDER DESC LIMIT".split())
PATTERN = re.compile(r"\s*(?:(\d+)|('[^']*')|(\w+)|(.))")


class Token:
    def __init__(self, ttype, value, pos, line):
        self.ttype = ttype
        self.value = value
        self.pos = pos
        self.line = line
        self.parent = None

    def _short(self):
        return self.value[:16]

    @property
    def where(self):
        return f"{self.line}:{self.pos}"

    def __repr__(self):
        return f"<{type(self).__name__} {self.ttype!s} {self._short()!r} at {self.where} ({self.pos:>4})>"


class Keyword(Token):
    pass


class Name(Token):
    pass


class Punctuation(Token):
    pass


class Literal(Token):
    def __repr__(self):
        return f"{self.__class__.__name__}({self.value[:12]!r}, {self.ttype!s})"


def tokenize(text, line):
    tokens = []
    for match in PATTERN.finditer(text):
        number, string, word, other = match.groups()
        pos = match.start()
        if number is not None:
            tokens.append(Literal("Token.Literal.Number", number, pos, line))
        elif string is not None:
            tokens.append(Literal("Token.Literal.String", string, pos, line))
        elif word is not None:
            kind = Keyword if word.upper() in KEYWORDS else Name
            tokens.append(kind(f"Token.{kind.__name__}", word, pos, line))
        elif other.strip():
            tokens.append(Punctuation("Token.Punctuation", other, pos, line))
    return tokens


def is_keyword(token):
    return type(token) is Keyword


def matches(token, value):
    return token.value.upper() == value


def group_parenthesis(token, depth):
    return depth + (token.value == "(") - (token.value == ")")


def group_identifier(before, previous, token, following, after):
    return type(token) is Name and (previous.value == "." or following.value == ".")


def group_comparison(before, previous, token, following, after):
    return token.value in ("=", ">", ">=", "<") and type(previous) is Name and type(after) is not Keyword


def group_alias(before, previous, token, following, after):
    return type(token) is Name and type(previous) is Name and type(following) is not Punctuation


def group_function(before, previous, token, following, after):
    return type(token) is Name and following.value == "("


def group_order(before, previous, token, following, after):
    return matches(previous, "BY") and type(token) in (Name, Literal)


def group_where(token):
    return matches(token, "WHERE")


def validate(token):
    return token.pos >= 0


def parse(text, line):
    tokens = tokenize(text, line)
    depth = 0
    for token in tokens:
        is_keyword(token)
        depth = group_parenthesis(token, depth)
        group_where(token)
        validate(token)
    # Grouping looks at each token with two neighbours on either side.
    for window in zip(tokens, tokens[1:], tokens[2:], tokens[3:], tokens[4:]):
        group_identifier(*window)
        group_comparison(*window)
        group_alias(*window)
        group_function(*window)
        group_order(*window)
    return len(tokens)


def run(statements):
    total = 0
    for line in range(statements):
        total += parse(STATEMENT, line)
    return total
