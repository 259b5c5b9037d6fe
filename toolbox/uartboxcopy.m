function varargout = uartboxcopy(varargin) %#ok<STOUT,INUSD>
% uartboxcopy  Retired: each uartboxport object is a port of its own.
%
% uartboxcopy made a copy of the compiled uartbox under another name, so
% that one session could hold a second port. The port object does this
% without copies: any number of uartboxport objects can be open at once,
% beside uartbox's own call forms. A call of uartboxcopy raises
% uartbox:retired and says how to move.
%
%   Was                                       Now
%   gps = uartboxcopy('gps');
%   gps('/dev/ttyUSB0', 9600, 8, 0, 1, 0);    gps = uartboxport('/dev/ttyUSB0', 9600);
%   gps(port, baud, 7, 2, 2, 0)               uartboxport(port, baud, 'DataBits', 7, ...
%                                                'Parity', 'even', 'StopBits', 2)
%   PARITY 0 to 4                             'Parity': 'none', 'odd', 'even',
%                                                'mark', 'space'
%   FLOWCTL 1, 2                              'FlowControl', 'software' or 'hardware'
%   FLOWCTL 3 (RTS off)                       'RTS', false
%   FLOWCTL 4 to 7 (fixed RTS and DTR)        'RTS', rts, 'DTR', dtr
%   SLEEP                                     nothing: the reader waits on the device
%   gps(uint8(bytes));                        write(gps, bytes);
%   data = gps([]);                           data = read(gps, gps.NumBytesAvailable);
%   [cts, dsr, ring, cd] = gps();             s = getpinstatus(gps);
%   clear gps uartbox_gps                     clear gps
%
% A read of the object can also wait: read(gps, n) returns once n bytes
% came, readline(gps) once a line did (see help uartboxport).
%
% See also uartboxport, uartbox.

error('uartbox:retired', ['uartboxcopy is retired: each uartboxport object is a port of its own, ' ...
      'with no copy of uartbox. Instead of f = uartboxcopy(TAG); f(port, baud, 8, 0, 1, 0) use ' ...
      'p = uartboxport(port, baud), then write(p, bytes) for f(uint8(bytes)), ' ...
      'read(p, p.NumBytesAvailable) for f([]), getpinstatus(p) for [cts, dsr, ring, cd] = f(), ' ...
      'and clear p for clear f uartbox_TAG. help uartboxcopy lists the rest.']);
end
