function h = bx_open(subj, baud, sleepms)
  % Opens COM1 of $UARTBOX_PORTS for 'peer', as a uartboxport for 'object'
  % (its reader at Sleep sleepms), or for the uartbox on the path (subject
  % 'uartbox' or 'before') at Sleep sleepms.
  port = [getenv('UARTBOX_PORTS') '/COM1'];
  switch subj
    case 'peer'
      h = serialport(port, baud);
      set(h, 'Timeout', 1);
      flush(h);
    case 'object'
      h = uartboxport('COM1', baud, 'Sleep', sleepms, 'Timeout', 1);
    otherwise
      evalc('uartbox(''COM1'', baud, 8, 0, 1, 0, sleepms);');
      h = [];
  end
  bx_busy(0.05);
  bx_read(h);
end
