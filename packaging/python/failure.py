"""How the assembly of py\\ fails: one message, never a traceback, and never
a credential in it."""

import re
import urllib.parse

# user:password@ (or token@) in the authority of a URL
USERINFO = re.compile(r"(?<=://)[^/@\s]*@")


class Failure(Exception):
    pass


def hide_credentials(text):
    return USERINFO.sub("", text)


def refuse_credentials(where, url):
    """A URL that carries a user or a password would write them into the
    build's settings, its logs and its messages: it is refused."""
    if urllib.parse.urlsplit(url).username is not None or USERINFO.search(url):
        raise Failure(
            f"{where}: {hide_credentials(url)} is given with credentials in it, which would be "
            "written into the build's files and logs. Give the URL without them, and the user "
            "and token in QUILLMESH_PYTHON_INDEX_USER and QUILLMESH_PYTHON_INDEX_TOKEN (read "
            "from the environment at build time) or in ~/.netrc"
        )
