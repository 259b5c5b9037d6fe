function h = bx_open(subj, baud, sleepms)
  % Opens COM1 of $UARTBOX_PORTS for 'peer', or for the uartbox on the path
  % (subject 'uartbox' or 'before') at Sleep sleepms.
  port = [getenv('UARTBOX_PORTS') '/COM1'];
  if ~strcmp(subj, 'peer')
    evalc('uartbox(''COM1'', baud, 8, 0, 1, 0, sleepms);');
    h = [];
  else
    h = serialport(port, baud);
    set(h, 'Timeout', 1);
    flush(h);
  end
  bx_busy(0.05);
  bx_read(h);
end
