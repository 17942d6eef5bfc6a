"""Signs requests with botocore's S3 SigV4 signer at a fixed time.

Reads a JSON list of {method, url, headers, payload, access_key, secret_key,
region, amz_date} on stdin and prints the list of Authorization values.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


class _FixedClock:
    def __init__(self, when):
        self._when = when

    def utcnow(self):
        return self._when


class _DatetimeModule:
    def __init__(self, when):
        self.datetime = _FixedClock(when)


def sign(case):
    when = datetime.datetime.strptime(case["amz_date"], "%Y%m%dT%H%M%SZ")
    botocore.auth.datetime = _DatetimeModule(when)
    req = AWSRequest(method=case["method"], url=case["url"],
                     headers=case["headers"],
                     data=case["payload"].encode())
    req.context["client_config"] = Config(
        s3={"payload_signing_enabled": True})
    creds = Credentials(case["access_key"], case["secret_key"])
    botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
    return req.headers["Authorization"]


print(json.dumps([sign(c) for c in json.load(sys.stdin)]))
