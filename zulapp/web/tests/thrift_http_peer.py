"""Apache Thrift's own HTTP client (python3-thrift's THttpClient, which posts
"application/x-thrift") with the client generated from the service's IDL,
calling GetCurrentTimeStamp on "/xhr/thrift": with a Client-GUID, without
one, and as another site's page. Prints "value N" for a reply or "status S"
for a refusal, one line a call. Arguments: the generated code's folder, the
port."""
import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import THttpClient  # noqa: E402
from zulservice import ZULService  # noqa: E402


def call(port, headers):
    transport = THttpClient.THttpClient("http://127.0.0.1:%d/xhr/thrift" % port)
    transport.setTimeout(60000)
    transport.setCustomHeaders(headers)
    client = ZULService.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    try:
        print("value %d" % client.GetCurrentTimeStamp())
    except Exception:
        print("status %d" % transport.code)
    finally:
        transport.close()


port = int(sys.argv[2])
call(port, {"Client-GUID": "apache"})
call(port, {})
call(port, {"Client-GUID": "apache", "Origin": "http://elsewhere.example"})
