"""The exception raised when native code detects a broken invariant."""


class FaultException(BaseException):
    """A violated invariant inside quillmarsh's native code.

    It derives from BaseException, not Exception, so ordinary ``except Exception``
    handlers do not swallow it; its message is the fault's message, and a report
    is written to standard error when it is raised.
    """
