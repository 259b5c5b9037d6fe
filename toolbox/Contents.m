% uartbox  Serial port (RS-232C) access for MATLAB and GNU Octave
% Version 1.0.0
%
% The extension
%   uartbox       - Open a serial port, collect what arrives, send bytes, read the modem lines.
%
% The port object
%   uartboxport   - A serial port as an object, with the names of serialport.
%
% Functions
%   uartboxports  - List the serial ports uartbox can open, and why others will not open.
%   uartboxread   - Read n bytes or one line from the open uartbox port, with a timeout.
%   uartboxcallbacks - Run the uartboxport callbacks that are due, now.
%   uartboxcopy   - Retired: each uartboxport object is a port of its own.
%   uartboxdevice - The compiled helper of uartboxports on Linux (call uartboxports instead).
