#!/usr/bin/python3
# A stand-in for the user's browser: GIO starts it with the sign-in page's address; it reads
# the redirect and the state from it and comes back as an identity provider would, with a
# code. What it did goes to the file named by ORVY_FAKE_BROWSER_LOG.
import os
import sys
import urllib.parse
import urllib.request

url = sys.argv[1]
query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
back = query["redirect_uri"][0] + "/?" + urllib.parse.urlencode({"state": query["state"][0], "code": "google-known"})
with urllib.request.urlopen(back, timeout=10) as answer:
    status = answer.status
with open(os.environ["ORVY_FAKE_BROWSER_LOG"], "a") as log:
    log.write("%s %d\n" % (url, status))
