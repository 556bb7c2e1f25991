"""GSSAPI acceptor for the login tests.

Reads the initiator's tokens as hexadecimal lines on standard input and
answers each with "TOKEN <hex>" (possibly empty), then "OK <initiator name>"
once the context is established, or "ERROR <message>" when the acceptor
refuses. Arguments: the mechanism ("ntlm", "kerberos" or "negotiate").
"""
import sys

import gssapi

MECHS = {
    "ntlm": "1.3.6.1.4.1.311.2.2.10",
    "kerberos": "1.2.840.113554.1.2.2",
    "negotiate": "1.3.6.1.5.5.2",
}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    mech = gssapi.OID.from_int_seq(MECHS[sys.argv[1]])
    try:
        creds = gssapi.Credentials(usage="accept", mechs=[mech])
        ctx = gssapi.SecurityContext(usage="accept", creds=creds)
    except gssapi.exceptions.GSSError as e:
        say("ERROR " + str(e).replace("\n", " "))
        return
    say("READY")
    for line in sys.stdin:
        token = bytes.fromhex(line.strip())
        try:
            answer = ctx.step(token)
        except gssapi.exceptions.GSSError as e:
            say("ERROR " + str(e).replace("\n", " "))
            return
        say("TOKEN " + (answer or b"").hex())
        if ctx.complete:
            say("OK " + str(ctx.initiator_name).rstrip("\0"))
            return


main()
