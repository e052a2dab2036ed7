;;; Waltz-style line labelling for CLIPS: the same rules, fact types and
;;; stages as waltz.drl (see its header for the program). Strings stand where
;;; the DRL version has strings, TRUE/FALSE where it has booleans. The run
;;; ends by printing every edge and junction ("EDGE p1 p2 label",
;;; "JUNCTION point type rank start") for run.py to check.

(deftemplate Stage    (slot name))
(deftemplate Counter  (slot n))
(deftemplate Line     (slot p1) (slot p2) (slot dir) (slot rdir))
(deftemplate Edge     (slot p1) (slot p2) (slot dir) (slot joined)
                      (slot label) (slot sent) (slot plotted))
(deftemplate Junction (slot basePoint) (slot type) (slot p1) (slot p2) (slot p3)
                      (slot done) (slot rank) (slot start))

(defrule splitLine
  (Stage (name "duplicate"))
  ?l <- (Line (p1 ?a) (p2 ?b) (dir ?d) (rdir ?r))
  =>
  (assert (Edge (p1 ?a) (p2 ?b) (dir ?d) (joined FALSE) (label "") (sent FALSE) (plotted FALSE)))
  (assert (Edge (p1 ?b) (p2 ?a) (dir ?r) (joined FALSE) (label "") (sent FALSE) (plotted FALSE)))
  (retract ?l))

(defrule doneDuplicating
  (declare (salience -10))
  ?s <- (Stage (name "duplicate"))
  =>
  (modify ?s (name "detect")))

;;; ---- junctions: edges leaving one point, in counter-clockwise order

(defrule makeL
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db ?da)&:(< ?db (+ ?da 18000))) (joined FALSE))
  (not (Edge (p1 ?bp) (p2 ~?a&~?b)))
  =>
  (assert (Junction (basePoint ?bp) (type "L") (p1 ?a) (p2 ?b) (p3 0) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE)))

(defrule makeLAcross
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(< ?db (- ?da 18000))) (joined FALSE))
  (not (Edge (p1 ?bp) (p2 ~?a&~?b)))
  =>
  (assert (Junction (basePoint ?bp) (type "L") (p1 ?a) (p2 ?b) (p3 0) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE)))

(defrule makeArrowSpan
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db ?da)) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c) (dir ?dc&:(> ?dc ?db)&:(< ?dc (+ ?da 18000))) (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "arrow") (p1 ?a) (p2 ?b) (p3 ?c) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule makeArrowGapAB
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db (+ ?da 18000))) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c) (dir ?dc&:(> ?dc ?db)) (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "arrow") (p1 ?b) (p2 ?c) (p3 ?a) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule makeArrowGapBC
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db ?da)) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c) (dir ?dc&:(> ?dc (+ ?db 18000))) (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "arrow") (p1 ?c) (p2 ?a) (p3 ?b) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule makeFork
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db ?da)&:(< ?db (+ ?da 18000))) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c)
               (dir ?dc&:(> ?dc (+ ?da 18000))&:(> ?dc ?db)&:(< ?dc (+ ?db 18000)))
               (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "fork") (p1 ?a) (p2 ?b) (p3 ?c) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule makeTeeAB
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(= ?db (+ ?da 18000))) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c) (dir ?dc&:(> ?dc ?db)) (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "tee") (p1 ?b) (p2 ?c) (p3 ?a) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule makeTeeBC
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db ?da)) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c) (dir ?dc&:(= ?dc (+ ?db 18000))) (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "tee") (p1 ?c) (p2 ?a) (p3 ?b) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule makeTeeCA
  (Stage (name "detect"))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a) (dir ?da) (joined FALSE))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b) (dir ?db&:(> ?db ?da)) (joined FALSE))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c) (dir ?dc&:(> ?dc ?db)&:(= ?dc (+ ?da 18000))) (joined FALSE))
  =>
  (assert (Junction (basePoint ?bp) (type "tee") (p1 ?a) (p2 ?b) (p3 ?c) (done FALSE) (rank -1) (start FALSE)))
  (modify ?e1 (joined TRUE))
  (modify ?e2 (joined TRUE))
  (modify ?e3 (joined TRUE)))

(defrule doneDetecting
  (declare (salience -10))
  ?s <- (Stage (name "detect"))
  =>
  (modify ?s (name "boundary")))

;;; ---- boundary: the largest open point is an outline corner

(defrule boundaryL
  ?s <- (Stage (name "boundary"))
  ?j <- (Junction (type "L") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b))
  (not (Junction (done FALSE) (basePoint ?o&:(> ?o ?bp))))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  =>
  (modify ?e1 (label "<"))
  (modify ?e2 (label ">"))
  (modify ?j (done TRUE) (start TRUE))
  (modify ?s (name "label")))

(defrule boundaryArrow
  ?s <- (Stage (name "boundary"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  (not (Junction (done FALSE) (basePoint ?o&:(> ?o ?bp))))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e1 (label "<"))
  (modify ?e2 (label "+"))
  (modify ?e3 (label ">"))
  (modify ?j (done TRUE) (start TRUE))
  (modify ?s (name "label")))

;;; ---- label: propagation

(defrule matchOutlineRight
  (Stage (name "label"))
  ?e <- (Edge (p1 ?a) (p2 ?b) (label ">") (sent FALSE))
  ?r <- (Edge (p1 ?b) (p2 ?a))
  =>
  (modify ?r (label "<"))
  (modify ?e (sent TRUE)))

(defrule matchOutlineLeft
  (Stage (name "label"))
  ?e <- (Edge (p1 ?a) (p2 ?b) (label "<") (sent FALSE))
  ?r <- (Edge (p1 ?b) (p2 ?a))
  =>
  (modify ?r (label ">"))
  (modify ?e (sent TRUE)))

(defrule matchConvex
  (Stage (name "label"))
  ?e <- (Edge (p1 ?a) (p2 ?b) (label "+") (sent FALSE))
  ?r <- (Edge (p1 ?b) (p2 ?a))
  =>
  (modify ?r (label "+"))
  (modify ?e (sent TRUE)))

(defrule matchConcave
  (Stage (name "label"))
  ?e <- (Edge (p1 ?a) (p2 ?b) (label "-") (sent FALSE))
  ?r <- (Edge (p1 ?b) (p2 ?a))
  =>
  (modify ?r (label "-"))
  (modify ?e (sent TRUE)))

(defrule labelLFirst
  (Stage (name "label"))
  ?j <- (Junction (type "L") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b))
  (Edge (p1 ?bp) (p2 ?a) (label "<"))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  =>
  (modify ?e2 (label ">"))
  (modify ?j (done TRUE)))

(defrule labelLSecond
  (Stage (name "label"))
  ?j <- (Junction (type "L") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  (Edge (p1 ?bp) (p2 ?b) (label ">"))
  =>
  (modify ?e1 (label "<"))
  (modify ?j (done TRUE)))

(defrule arrowOutlineFirst
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  (Edge (p1 ?bp) (p2 ?a) (label "<"))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e2 (label "+"))
  (modify ?e3 (label ">"))
  (modify ?j (done TRUE)))

(defrule arrowOutlineLast
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  (Edge (p1 ?bp) (p2 ?c) (label ">"))
  =>
  (modify ?e1 (label "<"))
  (modify ?e2 (label "+"))
  (modify ?j (done TRUE)))

(defrule arrowConvexBarbFirst
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  (Edge (p1 ?bp) (p2 ?a) (label "+"))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e2 (label "-"))
  (modify ?e3 (label "+"))
  (modify ?j (done TRUE)))

(defrule arrowConvexBarbLast
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  (Edge (p1 ?bp) (p2 ?c) (label "+"))
  =>
  (modify ?e1 (label "+"))
  (modify ?e2 (label "-"))
  (modify ?j (done TRUE)))

(defrule arrowConcaveShaft
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  (Edge (p1 ?bp) (p2 ?b) (label "-"))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e1 (label "+"))
  (modify ?e3 (label "+"))
  (modify ?j (done TRUE)))

(defrule arrowConcaveBarbFirst
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  (Edge (p1 ?bp) (p2 ?a) (label "-"))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e2 (label "+"))
  (modify ?e3 (label "-"))
  (modify ?j (done TRUE)))

(defrule arrowConcaveBarbLast
  (Stage (name "label"))
  ?j <- (Junction (type "arrow") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  (Edge (p1 ?bp) (p2 ?c) (label "-"))
  =>
  (modify ?e1 (label "-"))
  (modify ?e2 (label "+"))
  (modify ?j (done TRUE)))

(defrule forkConvexFirst
  (Stage (name "label"))
  ?j <- (Junction (type "fork") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  (Edge (p1 ?bp) (p2 ?a) (label "+"))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e2 (label "+"))
  (modify ?e3 (label "+"))
  (modify ?j (done TRUE)))

(defrule forkConvexSecond
  (Stage (name "label"))
  ?j <- (Junction (type "fork") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  (Edge (p1 ?bp) (p2 ?b) (label "+"))
  ?e3 <- (Edge (p1 ?bp) (p2 ?c))
  =>
  (modify ?e1 (label "+"))
  (modify ?e3 (label "+"))
  (modify ?j (done TRUE)))

(defrule forkConvexThird
  (Stage (name "label"))
  ?j <- (Junction (type "fork") (done FALSE) (basePoint ?bp) (p1 ?a) (p2 ?b) (p3 ?c))
  ?e1 <- (Edge (p1 ?bp) (p2 ?a))
  ?e2 <- (Edge (p1 ?bp) (p2 ?b))
  (Edge (p1 ?bp) (p2 ?c) (label "+"))
  =>
  (modify ?e1 (label "+"))
  (modify ?e2 (label "+"))
  (modify ?j (done TRUE)))

(defrule nextRegion
  (declare (salience -10))
  ?s <- (Stage (name "label"))
  (exists (Junction (done FALSE)))
  =>
  (modify ?s (name "boundary")))

(defrule doneLabelling
  (declare (salience -10))
  ?s <- (Stage (name "label"))
  (not (Junction (done FALSE)))
  =>
  (modify ?s (name "plot")))

;;; ---- plot

(defrule plotEdge
  (Stage (name "plot"))
  ?e <- (Edge (plotted FALSE))
  =>
  (modify ?e (plotted TRUE)))

(defrule rankJunction
  (Stage (name "plot"))
  ?j <- (Junction (rank -1) (basePoint ?bp))
  (not (Junction (rank -1) (basePoint ?o&:(< ?o ?bp))))
  ?c <- (Counter (n ?n))
  =>
  (modify ?j (rank ?n))
  (modify ?c (n (+ ?n 1))))

(defrule donePlotting
  (declare (salience -10))
  ?s <- (Stage (name "plot"))
  =>
  (modify ?s (name "done")))
