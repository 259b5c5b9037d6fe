function varargout = uartbox(varargin)
% UARTBOX  Serial port (RS-232C) for Octave and MATLAB: open a port, collect
% what arrives in the background, send bytes, read the modem lines.
%
% CALL FORMS
%   uartbox(PORT, BAUD, BYTESIZE, PARITY, STOPBITS, FLOWCTL)
%   uartbox(PORT, BAUD, BYTESIZE, PARITY, STOPBITS, FLOWCTL, SLEEP)
%       Init. Opens PORT for this program alone, applies the settings,
%       prints them on one line and starts a background reader. Returns
%       nothing. One port per uartbox: for more ports at the same time
%       use uartboxport objects (see SEVERAL PORTS).
%   data = uartbox([])
%       Getc. Every byte received since the last Getc, oldest first, as a
%       1-by-k double row of values 0 to 255 (1-by-0 when nothing came).
%   uartbox(bytes)
%       Putc. Sends a uint8 array (in column order) and returns once the
%       bytes have left. Returns nothing. Any other class is refused with
%       "This program supports only uint8 array data"; convert first, e.g.
%       uartbox(uint8('PING')).
%   [cts, dsr, ring, cd] = uartbox
%       Getflag. The four modem input lines, each 0 or 1 (a double).
%
%   Before Init, a call with any other number of arguments (uartbox alone,
%   too) prints the usage text and raises an error.
%
% ARGUMENTS OF INIT (numbers are doubles)
%   PORT      Linux: the device's path, e.g. '/dev/ttyUSB0' or its stable
%             name '/dev/serial/by-id/usb-...'; or 'COM1' to 'COM99'.
%             Windows: 'COM1' to 'COM99'.
%   BAUD      e.g. 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200;
%             the port decides which rates it takes
%   BYTESIZE  8 or 7
%   PARITY    0 none, 1 odd, 2 even, 3 mark, 4 space
%   STOPBITS  1, 1.5 or 2
%   FLOWCTL   0 none, 1 XON/XOFF, 2 hardware (RTS/CTS), 3 no handshake
%             with RTS off (DTR stays raised, as in every mode but 4
%             and 6); 4 to 7 no handshake with fixed levels:
%             4 RTS=0 DTR=0, 5 RTS=0 DTR=1, 6 RTS=1 DTR=0, 7 RTS=1 DTR=1
%   SLEEP     the reader's pause between polls in ms, default 100. Any
%             double is taken without an error: its whole part (1.5 is
%             1), held to 0 to 32767. 32768 to 2147483647 pause 32767
%             ms; a negative value (-1, -5) or NaN pauses not at all,
%             like 0, and such a reader keeps a CPU core busy. The echo
%             shows the whole part as given (Sleep=-5). A Putc wakes the
%             reader whatever SLEEP is, so a reply is seen within a few ms.
%
%   Init prints an error line and raises an error when the port does not
%   exist or cannot be opened (error 336), when an argument is of the wrong
%   class, when BYTESIZE or PARITY is out of range, or when the port
%   refuses the settings (error 338). A refused Init leaves the device's settings as it found them
%   (on Linux within half a second when the arguments were refused after
%   the port was looked at: see DTR AND RTS AT INIT).
%
% WHICH DEVICE A PORT NAME OPENS
%   Linux     A name that starts with / is the device's path, opened as it
%             is (links followed):
%                 uartbox('/dev/ttyUSB0', 9600, 8, 0, 1, 0)
%             If the environment variable UARTBOX_PORTS is set, COMn is the
%             entry COMn in that folder, usually a link to a device:
%                 mkdir ~/ports; ln -s /dev/ttyUSB0 ~/ports/COM3
%                 UARTBOX_PORTS=~/ports octave
%             A missing folder or entry fails the open (last error 2 or
%             3). Only when UARTBOX_PORTS is not set at all, COMn is
%             /dev/ttyS<n-1> (COM1 is /dev/ttyS0).
%   Windows   COMn is the system's COM port of that name.
%
% WHEN IT WILL NOT OPEN
%   The line "CreateFile Failed GetLastError = N" gives the cause;
%   uartboxports tells which one applies to each port and device.
%     2   nothing there: no such device, a link to nothing, or no entry
%         COMn in UARTBOX_PORTS
%     3   UARTBOX_PORTS is set but names no folder (set but empty, or a ~
%         the shell did not expand)
%     1   not a serial device: a plain file, a folder, /dev/null, a
%         virtual terminal, a built-in port with no UART behind it
%     5   another program has the port open (uartboxports names it), or
%         this user may not open the device: on Linux serial devices
%         belong to a group, usually dialout; add yourself with
%             sudo usermod -aG dialout $USER
%         and log out and in again (a new group counts from the next
%         login). A device no group may use (root's, mode 0600) needs its
%         administrator: uartboxports says what to ask for.
%     170 (Linux) COMn reaches the kernel's console (often /dev/ttyS0
%         on a server or board), which carries the system's messages:
%         uartboxports says the same. Name its path, '/dev/ttyS0', if
%         you do mean it; clear puts its settings back.
%   uartboxports never offers the console nor a built-in port with no UART
%   behind it.
%   Exclusive use: no other program can open a port uartbox holds, except
%   a program run as root, which passes the kernel's exclusive mode on
%   Linux as it does for every serial program there; what it reads,
%   uartbox does not get. uartboxports names such a process.
%
% CODES
%   An error exit prints "Error in uartbox[N]" and the usage text, then
%   raises an error of one blank; the other lines print the code and the
%   call goes on:
%     84    line: the probe's open failed (CreateFile ... GetLastError = N)
%     111   exit: an Init argument other than the port is not a double
%     120   exit: ByteSize other than 8 or 7
%     125   exit: Parity outside 0 to 4
%     197   line: the open after the probe failed (CreateFile ...)
%     198   line: the port refused the line settings (SetCommState)
%     199   line: the port refused the queue sizes (SetupComm)
%     200   line: the port refused the timeouts (SetCommTimeouts)
%     264   line: the reader could not read the port: the device has gone
%     315   exit: before Init, a call with other than 6 or 7 arguments
%     331   exit: a port name neither COM1 to COM99 nor (Linux) a path
%     334   exit: a port name that is no text
%     336   exit: the probe failed (after line 84)
%     338   exit: the open failed or a setting was refused (after 197-200)
%     349   line: the write event could not be made
%     354   exit: with a port open, a call with neither arguments nor outputs
%     400   line: a write failed or was cut short (1460: the line was held)
%     401   line: a write that finished at once, with its count
%   The port object, uartboxport, prints none of these: it raises errors
%   with an identifier and words instead (help uartboxport lists them):
%   uartbox:notFound, notSerial, noUart, console, noPermission, held,
%   settingRefused, tooManyFiles, openFailed, deviceGone, writeTimeout,
%   writeFailed, badArgument, closed, notSupported, notCompiled, and the
%   warning uartbox:timeout. uartboxread raises uartbox:badArgument,
%   uartbox:notOpen and uartbox:deviceGone.
%
% SEVERAL PORTS
%   uartbox holds one port. Each uartboxport object is a port of its own,
%   with its own reader (help uartboxport), as many at once as needed and
%   beside uartbox's port:
%       uartbox('/dev/ttyUSB0', 115200, 8, 0, 1, 0);
%       gps = uartboxport('/dev/ttyUSB1', 9600);
%       fix = read(gps, gps.NumBytesAvailable);   % what uartbox([]) is here
%       clear gps
%   (uartboxcopy, which made copies of the compiled file for this, is
%   retired.)
%
% WHAT IS KEPT BETWEEN TWO GETC CALLS
%   One Getc returns at most 16383 bytes; up to 8192 more may wait for
%   the next Getc. When more wait, the newest 16383 are kept. A
%   program that calls Getc at least every time the line can deliver
%   14,000 bytes loses nothing: every 1.2 s at 115200 baud, every 140 ms
%   at 1 Mbaud.
%   With FLOWCTL 1 (XON/XOFF) or 2 (RTS/CTS) nothing is dropped: once
%   16383 bytes wait for Getc, the reader takes no more, the port's own
%   buffer fills and its flow control stops the device until Getc makes
%   room; the device then goes on where it stopped. A device that ignores
%   XOFF or CTS loses what the port's buffer cannot hold.
%
% A HELD LINE
%   When XOFF, CTS or a device that stops reading holds the line, Putc
%   gives up after at most 50 ms per byte plus about 0.1 s, prints
%   "[uartbox]400 lasterror=1460". What a UART's driver (ttyS, COMn)
%   still held is dropped and never leaves; a USB adapter's driver
%   (ttyUSB, ttyACM) cannot take back what it already holds (up to a few
%   KB), and those bytes leave, once and in order, when the line frees, so
%   a program that sends them again after a 1460 on such an adapter sends
%   them twice. In Octave, Ctrl-C also ends a held Putc.
%
% CLOSING
%   clear uartbox
%       Stops the reader, lowers DTR, puts back the line settings the
%       port had before Init (rate, framing, flow control, the tty's
%       modes) and releases the port; it takes about half a second (at
%       most SLEEP plus 0.5 s). Init again afterwards to reopen. A device
%       pulled out before clear has nothing to put back: it comes back
%       with the system's defaults.
%
% DTR AND RTS AT INIT (Linux)
%   The system raises DTR and RTS whenever a port is opened, before any
%   program can set them, unless its rate was left at 0. Init opens the
%   port once (it keeps the descriptor with which it read the settings
%   for the open that follows), so DTR and RTS rise once; then FLOWCTL
%   sets them: modes 4 and 6 lower DTR, modes 3, 4 and 5 lower RTS. A
%   board that resets on a DTR edge (many with a USB serial chip) resets
%   once at Init, and clear lowers DTR again. Mode 3 is the exception: its
%   settings ask for DTR off and Init then raises DTR, as in every mode,
%   so DTR drops for an instant and rises a second time.
%
% EXAMPLES
%   % Ask a device for its identity and print the answer line.
%   uartbox('COM1', 9600, 8, 0, 1, 0);
%   uartbox(uint8(sprintf('ID?\n')));
%   reply = [];
%   t = tic;
%   while ~any(reply == 10) && toc(t) < 2
%     pause(0.05);
%     reply = [reply, uartbox([])];
%   end
%   disp(char(reply));
%   clear uartbox
%
%   % Collect a 115200-baud stream for ten seconds, then check the lines.
%   uartbox('COM3', 115200, 8, 0, 1, 0, 20);
%   data = [];
%   for k = 1:20
%     pause(0.5);
%     data = [data, uartbox([])];
%   end
%   [cts, dsr, ring, cd] = uartbox;
%   fprintf('%d bytes, CTS=%d DSR=%d\n', numel(data), cts, dsr);
%   clear uartbox
%
% See also: uartboxport, uartboxports, uartboxread.

% This file holds the help text; uartbox itself is the compiled file beside
% it, which Octave and MATLAB run in preference to this one. This body runs
% only where that file is missing or a folder without it comes first on
% the path.
varargout = cell(1, nargout);
error('uartbox:notCompiled', ['uartbox: %s is only the help text, and the compiled uartbox is not ' ...
      'beside it. Add the folder that holds the compiled file to the path (the build folder, ' ...
      'not toolbox/): uartbox.mex for GNU Octave (make, in build/), uartbox.mexa64 for MATLAB ' ...
      'on 64-bit Linux (make, in build/matlab/), uartbox.mexw64, uartbox.mexw32 or uartbox.dll ' ...
      'for MATLAB on Windows (make windows, in build/windows/).'], [mfilename('fullpath') '.m']);
end

%!error evalc ('uartbox ()')

%!testif ; ! ispc ()
%! % A port name that maps to nothing: Init raises and leaves no port open,
%! % so a Getc after it raises too.
%! % The setting goes back as it was, set or not: set to '' it would fail
%! % every later Init of the session.
%! was_set = system ('printenv UARTBOX_PORTS >/dev/null') == 0;
%! old = getenv ('UARTBOX_PORTS');
%! empty = tempname ();
%! mkdir (empty);
%! setenv ('UARTBOX_PORTS', empty);
%! unwind_protect
%!   fail ("evalc ('uartbox (''COM9'', 9600, 8, 0, 1, 0)')");
%!   fail ("evalc ('uartbox ([])')");
%! unwind_protect_cleanup
%!   if (was_set)
%!     setenv ('UARTBOX_PORTS', old);
%!   else
%!     unsetenv ('UARTBOX_PORTS');
%!   end
%!   rmdir (empty);
%!   clear uartbox
%! end_unwind_protect
