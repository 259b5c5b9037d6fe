function result = serialport_style(port)
% serialport_style  A device session written as for serialport; only the
% constructor's name differs.
%
%   result = serialport_style(PORT)
%
% Asks the device behind PORT (the simulated device of make demo answers
% as used here) for its identity, has it echo a line, then reads a
% 1000-byte burst in binary. Returns a struct with the answers: id, echo
% and burst (a 1-by-1000 double row). The port closes when the function
% returns, also on an error or Ctrl-C, since the object goes with it.
%
% To run the same code with serialport, change uartboxport to serialport
% below; nothing else.
%
% See also uartboxport.

device = uartboxport(port, 115200);
device.Timeout = 5;
configureTerminator(device, 'LF');
flush(device);

writeline(device, 'ID?');
result.id = char(readline(device));

result.echo = char(writeread(device, 'ECHO hello'));

writeline(device, 'BURST 1000 1');
result.burst = read(device, 1000, 'uint8');
fprintf('%s, echo "%s", %d bytes of burst\n', result.id, result.echo, numel(result.burst));
end
